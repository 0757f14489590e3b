// Verified stop: send /stop and keep watching the streaming service and the
// machine until the session and its leftovers are seen gone. Every path ends
// in a StopOutcome whose reason comes from a closed vocabulary and whose
// evidence says what was observed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/tqservice/client.h"
#include "internal/tqservice/local_probe.h"
#include "internal/tqservice/stop_reason.h"

namespace tq::tqservice {

struct VerifyOptions {
  std::chrono::nanoseconds Budget{0};        // whole call; default 20 s
  std::chrono::nanoseconds PollInterval{0};  // between observations; default 1 s
  int MaxAttempts = 0;                       // most /stop calls; default 2
  std::chrono::nanoseconds StopTimeout{0};   // one /stop with its fallback; default 8 s
  std::string Display;                       // used when local observation finds none
  bool OwnerObserved = false;                // username is a local fact, not a broker hint
  std::optional<log::Logger> Logger;         // default logger when absent

  void normalize();
  const log::Logger& logger() const;
};

struct StopOutcome {
  bool Stopped = false;
  StopReason Reason = StopReason::None;
  std::string Evidence;
  bool Escalate = false;
  int Attempts = 0;
  std::string Dialect;
  std::string Display;
};

// What the verified stop needs from the streaming service. Client provides it
// through ClientStopService; tests provide fakes.
class StopService {
 public:
  virtual ~StopService() = default;
  virtual std::pair<SessionState, std::optional<Error>> SessionStatus(const Context& ctx,
                                                                      std::string_view sessionID) = 0;
  virtual std::pair<StopResult, std::optional<Error>> StopSession(const Context& ctx, StopRequest req) = 0;
};

// The real service through its client.
class ClientStopService final : public StopService {
 public:
  explicit ClientStopService(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  std::pair<SessionState, std::optional<Error>> SessionStatus(const Context& ctx, std::string_view sessionID) override {
    return client_->SessionStatus(ctx, sessionID);
  }
  std::pair<StopResult, std::optional<Error>> StopSession(const Context& ctx, StopRequest req) override {
    return client_->StopSession(ctx, std::move(req));
  }

 private:
  std::shared_ptr<Client> client_;
};

// The error is the last /stop error when the outcome rests on one.
std::pair<StopOutcome, std::optional<Error>> StopVerified(const Context& ctx, StopService& svc, const StopRequest& req,
                                                          const LocalProbe* probe, VerifyOptions opts);

// The watching half alone, after the session was forced down by other means:
// (stopped, evidence).
std::pair<bool, std::string> ObserveStopped(const Context& ctx, StopService& svc, const StopRequest& req,
                                            const LocalProbe* probe, VerifyOptions opts);

// The verdict when nothing could be confirmed alive (or no target resolved):
// clean and proven, or why that is not proven.
StopOutcome nothingToStopVerdict(const LocalProbe* probe, const std::vector<LocalSession>& live,
                                 const std::optional<Error>& liveErr, int64_t unreadable, const std::string& display,
                                 const std::string& username, const std::string& evidence);

// One look at a session (exposed for tests).
struct Observation {
  SessionState state = StateUnknown;
  std::optional<Error> stateErr;
  bool foundLocally = false;
  std::optional<Error> probeErr;
  std::vector<LocalSession> live;
  std::string display;
  int64_t unreadable = 0;
  bool idsObservable = false;
};

Observation observe(const Context& ctx, StopService& svc, const std::string& sessionID, const LocalProbe* probe);
std::pair<bool, std::string> gone(bool watchService, bool watchLocal, const Observation& o);

}  // namespace tq::tqservice
