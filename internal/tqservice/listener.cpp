#include "internal/tqservice/listener.h"

#include <algorithm>
#include <iterator>
#include <list>
#include <map>

#include <fmt/format.h>

#include "internal/base/gostyle.h"
#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/tqservice/listener_io.h"

namespace tq::tqservice {
namespace {

// Splits "host:port" (the host may be bracketed).
Result<std::pair<std::string, int>> splitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("address {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string portText = addr.substr(colon + 1);
  int port = 0;
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoi(portText)) > 65535) {
    return Fail(fmt::format("address {}: invalid port", addr));
  }
  return std::pair{host, port};
}

}  // namespace

std::shared_ptr<SessionQueue> NewSessionQueue() { return std::make_shared<SessionQueue>(kSessionQueueCapacity); }

std::string ListenerResponseLine(int status, std::string_view detail) {
  OrderedJson j;
  j["status"] = status;
  j["detail"] = detail;
  return DumpCompact(j) + "\n";
}

Listener::Listener(std::string addr, std::shared_ptr<SessionQueue> sessions, log::Logger logger)
    : addr_(std::move(addr)), sessions_(std::move(sessions)), logger_(std::move(logger)) {}

std::optional<int> Listener::WaitListening(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  listening_.wait_for(lk, d, [&] { return port_.has_value(); });
  return port_;
}

namespace {

using Clock = std::chrono::steady_clock;
using io::IoState;

// Every connection is served by one event loop: an event is a few hundred
// bytes answered at once, so a thread per connection would spend more on
// hand-offs than on the work. No connection waits for another — all socket
// I/O is non-blocking — and none waits for the agent, since offers to the
// queue never block.
class EventLoop {
 public:
  EventLoop(TcpListener& ln, SessionQueue& sessions, const log::Logger& logger)
      : ln_(ln), sessions_(sessions), logger_(logger), maxConns_(connectionCap()) {}

  Status Run(const Context& ctx);

 private:
  enum class Phase { kReading, kWriting };
  struct Conn {
    UniqueFd fd;
    io::PeerAddr peer;
    Phase phase = Phase::kReading;
    bool watched = false;  // in the poller's set
    std::string in;        // the line so far
    std::string out;       // reply bytes not yet written
    Clock::time_point deadline;
    std::list<Conn>::iterator self;
  };
  using ConnIt = std::list<Conn>::iterator;

  [[nodiscard]] Status open();
  // Shutdown: no new connections, and reads in progress end without a
  // reply; replies already decided are still written.
  void stopListening(const Context& ctx);
  void expireDue(Clock::time_point now);
  void resumeAcceptIfDue(Clock::time_point now);
  // How long the poller may wait: until the earliest deadline or the end
  // of an accept pause; nullopt when there is neither.
  std::optional<std::chrono::milliseconds> waitTimeout(Clock::time_point now) const;
  void dispatch(void* tag);

  void acceptAll(Clock::time_point now);
  void onReadable(ConnIt c);
  void serve(ConnIt c, std::string_view line);
  void reply(ConnIt c, int status, std::string_view detail);
  void onWritable(ConnIt c);
  // Adds the connection to the poller's set for `interest`, or switches to it.
  int watch(ConnIt c, uint32_t interest);
  void expire(ConnIt c);
  void cutReading(ConnIt c, const Error& why);
  void logWriteFailure(ConnIt c, const Error& why);
  static std::string noteText(const Conn& c, const Error& why);
  void close(ConnIt c);
  std::string prefix(const Conn& c, const char* op) const {
    return fmt::format("{} tcp {}->{}", op, ln_.Addr(), io::FormatPeer(c.peer));
  }
  // Whether `text` differs from the last note logged under `msg`: a peer
  // can repeat one failure forever, and each distinct one is logged once.
  bool newNote(std::string_view msg, std::string text);
  // The connection cap: kMaxListenerConnections, or a quarter of the
  // descriptor limit when that is lower.
  static size_t connectionCap() {
    size_t limit = io::DescriptorLimit();
    return limit == 0 ? kMaxListenerConnections : std::clamp<size_t>(limit / 4, 1, kMaxListenerConnections);
  }

  TcpListener& ln_;
  SessionQueue& sessions_;
  const log::Logger& logger_;
  io::Poller poller_;
  // Ordered by deadline: a connection's deadline is always set to now plus
  // the same timeout, so moving it to the back keeps the order.
  std::list<Conn> conns_;
  bool listening_ = true;
  std::optional<Clock::time_point> acceptPausedUntil_;
  const size_t maxConns_;
  std::map<std::string, std::string, std::less<>> notes_;  // message -> last text logged under it
};

bool EventLoop::newNote(std::string_view msg, std::string text) {
  auto it = notes_.find(msg);
  if (it == notes_.end())
    it = notes_.emplace(std::string(msg), std::string()).first;
  else if (it->second == text)
    return false;
  it->second = std::move(text);
  return true;
}

// After an accept error other than a vanished peer (for one, running out of
// descriptors) the socket stays readable; a short pause keeps the loop from
// spinning on it while connections close.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// Tags the listening socket among the connections.
char listenTag;

Status EventLoop::Run(const Context& ctx) {
  TQ_TRY(open());
  Registration onDone = ctx.OnDone([this] { poller_.Wake(); });

  void* ready[64];
  for (;;) {
    if (listening_ && ctx.Done()) stopListening(ctx);
    if (!listening_ && conns_.empty()) return Ok();

    auto now = Clock::now();
    expireDue(now);
    resumeAcceptIfDue(now);
    TQ_ASSIGN_OR_RETURN(size_t n, poller_.Wait(waitTimeout(now), ready));
    // A connection closed earlier in this batch is never in it: closing
    // happens only for the connection whose event is being handled, or on
    // deadlines and shutdown, which run outside the batch.
    for (size_t i = 0; i < n; ++i) dispatch(ready[i]);
  }
}

Status EventLoop::open() {
  TQ_TRY(poller_.Open());
  if (int err = poller_.Add(ln_.NativeHandle(), io::kReadable, &listenTag); err != 0)
    return Fail(Error::FromErrno(err, "epoll_ctl"));
  return Ok();
}

void EventLoop::stopListening(const Context& ctx) {
  listening_ = false;
  poller_.Remove(ln_.NativeHandle());
  ln_.Close();
  logger_.Info("listener stopped");
  for (auto it = conns_.begin(); it != conns_.end();) {
    auto c = it++;
    if (c->phase == Phase::kReading) cutReading(c, Wrap(*ctx.Err(), prefix(*c, "read")));
  }
}

void EventLoop::expireDue(Clock::time_point now) {
  while (!conns_.empty() && conns_.front().deadline <= now) expire(conns_.begin());
}

void EventLoop::resumeAcceptIfDue(Clock::time_point now) {
  if (!acceptPausedUntil_ || *acceptPausedUntil_ > now) return;
  acceptPausedUntil_.reset();
  if (listening_) poller_.Modify(ln_.NativeHandle(), io::kReadable, &listenTag);
}

std::optional<std::chrono::milliseconds> EventLoop::waitTimeout(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  if (!conns_.empty()) next = conns_.front().deadline;
  if (acceptPausedUntil_ && (!next || *acceptPausedUntil_ < *next)) next = acceptPausedUntil_;
  if (!next) return std::nullopt;
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(*next - now), std::chrono::milliseconds(0));
}

void EventLoop::dispatch(void* tag) {
  if (tag == &listenTag) {
    if (listening_) acceptAll(Clock::now());
    return;
  }
  ConnIt c = static_cast<Conn*>(tag)->self;
  if (c->phase == Phase::kReading) {
    onReadable(c);
  } else {
    onWritable(c);
  }
}

void EventLoop::acceptAll(Clock::time_point now) {
  for (;;) {
    UniqueFd fd;
    io::PeerAddr peer;
    io::IoResult r = io::Accept(ln_.NativeHandle(), fd, peer);
    if (r.state == IoState::kWouldBlock) return;
    if (r.state == IoState::kFailed) {
      Error err = Wrap(Error::FromErrno(r.err, "accept"), "accept tcp " + ln_.Addr());
      if (newNote("accepting connection", err.message())) logger_.Error("accepting connection", "error", err);
      poller_.Modify(ln_.NativeHandle(), 0, &listenTag);
      acceptPausedUntil_ = now + kAcceptPause;
      return;
    }
    if (conns_.size() >= maxConns_) {
      // Closed unread (fd goes out of scope); the service retries later.
      if (newNote("connection limit reached", "")) {
        logger_.Warn("connection limit reached; closing new connections", "limit", maxConns_, "remote",
                     io::FormatPeer(peer));
      }
      continue;
    }
    // A client that never finishes its line is cut off rather than held
    // forever.
    conns_.push_back(Conn{std::move(fd), peer});
    ConnIt c = std::prev(conns_.end());
    c->self = c;
    c->deadline = now + kEventReadTimeout;
    // The line usually arrives with the connection, and then the
    // connection is served without ever entering the poller's set.
    onReadable(c);
  }
}

void EventLoop::onReadable(ConnIt c) {
  char buf[16 * 1024];
  for (;;) {
    io::IoResult r = io::Recv(c->fd.get(), buf, sizeof buf);
    switch (r.state) {
      case IoState::kDone: {
        size_t from = c->in.size();
        c->in.append(buf, r.n);
        size_t nl = c->in.find('\n', from);
        if (nl != std::string::npos) {
          if (nl > kMaxEventLine) return cutReading(c, ErrLineTooLong);
          return serve(c, std::string_view(c->in).substr(0, nl));
        }
        if (c->in.size() > kMaxEventLine) return cutReading(c, ErrLineTooLong);
        continue;
      }
      case IoState::kEnd:
        // End of stream ends the line; with nothing sent there is no reply.
        if (c->in.empty()) return close(c);
        return serve(c, c->in);
      case IoState::kWouldBlock:
        if (c->watched) return;
        if (int err = watch(c, io::kReadable); err != 0)
          cutReading(c, Wrap(Error::FromErrno(err, "epoll_ctl"), prefix(*c, "read")));
        return;
      case IoState::kFailed:
        return cutReading(c, Wrap(Error::FromErrno(r.err, "read"), prefix(*c, "read")));
    }
  }
}

void EventLoop::serve(ConnIt c, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto ev = ParseSessionEvent(line);
  if (!ev) {
    if (newNote("parsing session event", ev.error().message()))
      logger_.Error("parsing session event", "error", ev.error(), "raw", ClipText(line));
    return reply(c, 400, "invalid JSON");
  }
  notes_.clear();  // a good event: the next failure is news again
  logger_.Info("session event received", "action", ev->action, "session_id", ev->session_id, "connected", ev->connected,
               "idle", ev->idle);
  std::string sessionID = ev->session_id;
  if (sessions_.TrySend(std::move(*ev))) return reply(c, 200, "ok");
  logger_.Warn("session events channel full, event not accepted", "session_id", sessionID);
  reply(c, 503, "session event queue full; retry");
}

void EventLoop::reply(ConnIt c, int status, std::string_view detail) {
  c->phase = Phase::kWriting;
  std::string().swap(c->in);  // the line's memory goes back now, not at close
  c->out = ListenerResponseLine(status, detail);
  // The event is already decided, so a shutdown does not swallow its
  // answer; a peer that stops reading gets the same timeout as a silent one.
  c->deadline = Clock::now() + kEventReadTimeout;
  conns_.splice(conns_.end(), conns_, c);
  onWritable(c);
}

void EventLoop::onWritable(ConnIt c) {
  while (!c->out.empty()) {
    // Held back for the shutdown below, so that the reply and the end of
    // stream leave in one segment.
    io::IoResult r = io::SendMore(c->fd.get(), c->out);
    if (r.state == IoState::kDone && r.n > 0) {
      c->out.erase(0, r.n);
      // Sends it: a close alone would drop it when the client sent more
      // than its line, since unread input makes close reset the connection.
      if (c->out.empty()) io::ShutdownWrite(c->fd.get());
      continue;
    }
    if (r.state == IoState::kWouldBlock) {
      int err = watch(c, io::kWritable);
      if (err == 0) return;
      logWriteFailure(c, Wrap(Error::FromErrno(err, "epoll_ctl"), prefix(*c, "write")));
      break;
    }
    logWriteFailure(c, Wrap(Error::FromErrno(r.err, "write"), prefix(*c, "write")));
    break;
  }
  close(c);
}

int EventLoop::watch(ConnIt c, uint32_t interest) {
  int err = c->watched ? poller_.Modify(c->fd.get(), interest, &*c) : poller_.Add(c->fd.get(), interest, &*c);
  if (err == 0) c->watched = true;
  return err;
}

void EventLoop::expire(ConnIt c) {
  if (c->phase == Phase::kReading) return cutReading(c, Wrap(ErrIOTimeout, prefix(*c, "read")));
  logWriteFailure(c, Wrap(ErrIOTimeout, prefix(*c, "write")));
  close(c);
}

// The peer's address and port differ on every connection; the note that
// decides whether to log leaves them out.
std::string EventLoop::noteText(const Conn& c, const Error& why) {
  std::string text = why.message();
  std::string peer = io::FormatPeer(c.peer);
  if (size_t at = text.find(peer); at != std::string::npos) text.erase(at, peer.size());
  return text;
}

void EventLoop::logWriteFailure(ConnIt c, const Error& why) {
  if (newNote("writing response", noteText(*c, why))) logger_.Error("writing response", "error", why);
}

void EventLoop::cutReading(ConnIt c, const Error& why) {
  if (newNote("reading from connection", noteText(*c, why)))
    logger_.Error("reading from connection", "error", why, "remote", io::FormatPeer(c->peer));
  close(c);
}

void EventLoop::close(ConnIt c) {
  // Removed explicitly: a child forked meanwhile may hold the descriptor,
  // and then closing it alone would leave it in the set.
  if (c->watched) poller_.Remove(c->fd.get());
  conns_.erase(c);
}

}  // namespace

Status Listener::Start(const Context& ctx) {
  auto hostPort = splitHostPort(addr_);
  if (!hostPort) return Fail(Wrap(hostPort.error(), fmt::format("listening on {}", addr_)));
  const auto& [host, port] = *hostPort;
  // Anyone who can connect can feed the agent session events, so the port is
  // never opened beyond this machine.
  if (!IsLoopbackAddress(host)) {
    return Fail(
        fmt::format("listening on {}: {} is not a loopback address; session events are "
                    "accepted on loopback only",
                    addr_, Quote(host)));
  }
  auto listener = TcpListener::Listen(host, port);
  if (!listener) return Fail(Wrap(listener.error(), fmt::format("listening on {}", addr_)));
  logger_.Info("listener started", "addr", addr_);
  {
    std::lock_guard lk(mu_);
    port_ = listener->port();
  }
  listening_.notify_all();
  EventLoop loop(*listener, *sessions_, logger_);
  return loop.Run(ctx);
}

}  // namespace tq::tqservice
