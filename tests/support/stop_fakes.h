// Scriptable fakes of the streaming service's stop API and of the local
// probe, shared by the stop tests of tqservice and agent.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/tqservice/verified_stop.h"
#include "tests/support/log_capture.h"

namespace tq::tqservice::stoptest {

using LogSink = log::Capture;

// Captures records at Debug and above, so every record a test checks for reaches the sink.
inline log::Logger captureLogger(const std::shared_ptr<LogSink>& sink) {
  auto lv = std::make_shared<log::LevelVar>(log::Level::Debug);
  return log::Logger(log::NewTextHandler(sink, {.level = lv}));
}

// The session's state follows a script: `stateBeforeStop` until a /stop has
// succeeded, then `stateAfterStop` after `lookupsUntilGone` further lookups.
class FakeStopService final : public StopService {
 public:
  struct StopReply {
    int status = 200;  // 0: transport failure
    std::string body;
    std::chrono::nanoseconds delay{0};  // waits this long (or until the context ends)
  };

  // statusError overrides the script. Lookups count toward lookupsUntilGone only once
  // goneAfterStop has passed since the first accepted stop. With lookupsUntilGone 2, the first two
  // such lookups still report stateBeforeStop and the third reports stateAfterStop.
  std::pair<SessionState, std::optional<Error>> SessionStatus(const Context&, std::string_view) override {
    std::lock_guard lk(mu_);
    ++lookups;
    if (statusError) return {StateUnknown, Error(*statusError)};
    if (stopped_ && std::chrono::steady_clock::now() - stoppedAt_ >= goneAfterStop) {
      if (lookupsAfterStop_++ >= lookupsUntilGone) return {stateAfterStop, std::nullopt};
    }
    return {stateBeforeStop, std::nullopt};
  }

  std::pair<StopResult, std::optional<Error>> StopSession(const Context& ctx, StopRequest req) override {
    StopReply reply;
    {
      std::lock_guard lk(mu_);
      // The request is recorded and the next scripted reply taken under mu_, but onStop and the
      // delay run without it, so an onStop callback may call back into this fake.
      requests.push_back(req);
      if (!replies.empty()) {
        reply = replies.front();
        replies.pop_front();
      }
    }
    if (onStop) onStop(req);
    StopResult result;
    result.Dialect = "both";
    // If WaitFor returns true, the reply becomes status 0, a transport failure, whatever was
    // scripted.
    if (reply.delay > std::chrono::nanoseconds(0) && ctx.WaitFor(reply.delay)) reply.status = 0;
    result.StatusCode = reply.status;
    result.Body = reply.body;
    if (reply.status == 0)
      return {result, Error::Wrapped(ErrStopTransport.message() + ": " + reply.body, ErrStopTransport)};
    auto err = StopReplyError(reply.status, reply.body);
    if (!err) {
      std::lock_guard lk(mu_);
      // Only replies that StopReplyError accepts mark the session stopped. stoppedAt_ keeps the
      // time of the first one, so later stops do not restart goneAfterStop.
      if (!stopped_) stoppedAt_ = std::chrono::steady_clock::now();
      stopped_ = true;
    }
    return {result, err};
  }

  // Counts every StopSession call, whether it failed or not.
  size_t stopCalls() const {
    std::lock_guard lk(mu_);
    return requests.size();
  }
  bool stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
  }
  // The streaming server's end: goneAfterStop after the first accepted stop.
  bool serverGone() const {
    std::lock_guard lk(mu_);
    return stopped_ && std::chrono::steady_clock::now() - stoppedAt_ >= goneAfterStop;
  }

  // Script (set before use).
  SessionState stateBeforeStop = StateRunning;
  SessionState stateAfterStop = StateMissing;
  int lookupsUntilGone = 0;
  std::chrono::nanoseconds goneAfterStop{0};
  std::optional<std::string> statusError;
  std::deque<StopReply> replies;  // empty: 200
  std::function<void(const StopRequest&)> onStop;

  // Guards requests, lookups and the private stop state; tests lock it to read requests and
  // lookups directly.
  mutable std::mutex mu_;
  std::vector<StopRequest> requests;
  int lookups = 0;

 private:
  bool stopped_ = false;
  std::chrono::steady_clock::time_point stoppedAt_;
  int lookupsAfterStop_ = 0;
};

// Each answer comes from a function so tests can tie it to the fake service.
class FakeProbe final : public LocalScanProbe {
 public:
  Result<LocalScan> LiveScan() const override {
    // mu_ stays held while sessions() runs, so that callback must not call back into this probe.
    std::lock_guard lk(mu_);
    if (scanError) return Fail(Error(*scanError));
    return LocalScan{sessions ? sessions() : std::vector<LocalSession>{}, unreadable};
  }
  Result<std::vector<LocalSession>> LiveSessions() const override {
    // Built on LiveScan, so scanError fails it too and the unreadable count is dropped.
    auto s = LiveScan();
    if (!s) return Fail(s.error());
    return s->Sessions;
  }
  Result<DesktopOwner> AnySessionDesktop() const override {
    std::lock_guard lk(mu_);
    if (anyDesktop) return anyDesktop();
    return DesktopOwner{};
  }
  // Never reports the account as left; only jitError changes the answer.
  Result<bool> JITAccountLeft(const std::string&) const override {
    std::lock_guard lk(mu_);
    if (jitError) return Fail(*jitError);
    return false;
  }
  bool Supported() const override { return supported; }
  bool TrailingResidue() const override { return trailing; }
  // Unscripted, no user has a display and no display has an X server.
  Result<std::string> XorgDisplayForUser(const std::string& user) const override {
    std::lock_guard lk(mu_);
    if (desktopForUser) return desktopForUser(user);
    return std::string();
  }
  Result<bool> XorgOnDisplay(const std::string& display) const override {
    std::lock_guard lk(mu_);
    if (displayAlive) return displayAlive(display);
    return false;
  }

  mutable std::mutex mu_;
  std::function<std::vector<LocalSession>()> sessions;
  std::optional<std::string> scanError;
  int64_t unreadable = 0;
  std::function<Result<DesktopOwner>()> anyDesktop;
  std::optional<Error> jitError;
  std::function<Result<std::string>(const std::string&)> desktopForUser;
  std::function<Result<bool>(const std::string&)> displayAlive;
  bool supported = true;
  bool trailing = false;
};

// A minimal live session whose display and user default to empty.
inline LocalSession liveSession(std::string id, std::string display = "", std::string user = "") {
  LocalSession s;
  s.PID = 4242;
  s.SessionID = std::move(id);
  s.Display = std::move(display);
  s.Username = std::move(user);
  return s;
}

}  // namespace tq::tqservice::stoptest
