#include "internal/tqservice/listener.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <list>

#include <fmt/format.h>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/net.h"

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

// Every connection is served by one event loop: an event is a few hundred
// bytes answered at once, so a thread per connection would spend more on
// hand-offs than on the work. No connection waits for another — all socket
// I/O is non-blocking — and none waits for the agent, since offers to the
// queue never block.
class EventLoop {
 public:
  EventLoop(TcpListener& ln, SessionQueue& sessions, const log::Logger& logger)
      : ln_(ln), sessions_(sessions), logger_(logger) {}
  ~EventLoop() {
    for (Conn& c : conns_) ::close(c.fd);
    if (wake_ >= 0) ::close(wake_);
    if (ep_ >= 0) ::close(ep_);
  }

  Status Run(const Context& ctx);

 private:
  enum class Phase { kReading, kWriting };
  struct Conn {
    int fd;
    sockaddr_storage peer;
    Phase phase = Phase::kReading;
    bool watched = false;  // in the epoll set
    std::string in;        // the line so far
    std::string out;       // reply bytes not yet written
    Clock::time_point deadline;
    std::list<Conn>::iterator self;
  };
  using ConnIt = std::list<Conn>::iterator;

  void acceptAll(Clock::time_point now);
  void onReadable(ConnIt c);
  void serve(ConnIt c, std::string_view line);
  void reply(ConnIt c, int status, std::string_view detail);
  void onWritable(ConnIt c);
  // Adds the connection to the epoll set for `events`, or switches to them.
  bool watch(ConnIt c, uint32_t events);
  void expire(ConnIt c);
  void cutReading(ConnIt c, const Error& why);
  void close(ConnIt c);
  std::string prefix(const Conn& c, const char* op) const {
    return fmt::format("{} tcp {}->{}", op, ln_.Addr(), FormatSockaddr(c.peer));
  }

  TcpListener& ln_;
  SessionQueue& sessions_;
  const log::Logger& logger_;
  int ep_ = -1;
  int wake_ = -1;
  // Ordered by deadline: a connection's deadline is always set to now plus
  // the same timeout, so moving it to the back keeps the order.
  std::list<Conn> conns_;
  bool listening_ = true;
  std::optional<Clock::time_point> acceptPausedUntil_;
};

// After an accept error other than a vanished peer (for one, running out of
// descriptors) the socket stays readable; a short pause keeps the loop from
// spinning on it while connections close.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// Tags the two descriptors that are not connections.
char listenTag, wakeTag;

Status EventLoop::Run(const Context& ctx) {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep_ < 0 || wake_ < 0) return Fail(Error::FromErrno(errno, "epoll"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listenTag;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, ln_.NativeHandle(), &ev) != 0) return Fail(Error::FromErrno(errno, "epoll_ctl"));
  ev.data.ptr = &wakeTag;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) return Fail(Error::FromErrno(errno, "epoll_ctl"));
  int wakeFd = wake_;
  Registration onDone = ctx.OnDone([wakeFd] {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  });

  epoll_event events[64];
  for (;;) {
    if (listening_ && ctx.Done()) {
      // Shutdown: no new connections, and reads in progress end without a
      // reply; replies already decided are still written.
      listening_ = false;
      epoll_ctl(ep_, EPOLL_CTL_DEL, wake_, nullptr);  // it stays readable
      epoll_ctl(ep_, EPOLL_CTL_DEL, ln_.NativeHandle(), nullptr);
      ln_.Close();
      logger_.Info("listener stopped");
      for (auto it = conns_.begin(); it != conns_.end();) {
        auto c = it++;
        if (c->phase == Phase::kReading) cutReading(c, Wrap(*ctx.Err(), prefix(*c, "read")));
      }
    }
    if (!listening_ && conns_.empty()) return Ok();

    auto now = Clock::now();
    while (!conns_.empty() && conns_.front().deadline <= now) expire(conns_.begin());
    if (acceptPausedUntil_ && *acceptPausedUntil_ <= now) {
      acceptPausedUntil_.reset();
      if (listening_) {
        epoll_event on{};
        on.events = EPOLLIN;
        on.data.ptr = &listenTag;
        epoll_ctl(ep_, EPOLL_CTL_MOD, ln_.NativeHandle(), &on);
      }
    }
    std::optional<Clock::time_point> next;
    if (!conns_.empty()) next = conns_.front().deadline;
    if (acceptPausedUntil_ && (!next || *acceptPausedUntil_ < *next)) next = acceptPausedUntil_;
    int timeoutMs = -1;
    if (next) {
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
      timeoutMs = std::max(timeoutMs, 0);
    }

    int n = epoll_wait(ep_, events, std::size(events), timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "epoll_wait"));
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &wakeTag) continue;  // handled at the top of the loop
      if (tag == &listenTag) {
        if (listening_) acceptAll(Clock::now());
        continue;
      }
      // A connection closed earlier in this batch is never in it: closing
      // happens only for the connection whose event is being handled, or
      // on deadlines and shutdown, which run outside the batch.
      ConnIt c = static_cast<Conn*>(tag)->self;
      if (c->phase == Phase::kReading) {
        onReadable(c);
      } else {
        onWritable(c);
      }
    }
  }
}

void EventLoop::acceptAll(Clock::time_point now) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = accept4(ln_.NativeHandle(), reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      logger_.Error("accepting connection", "error",
                    Wrap(Error::FromErrno(errno, "accept"), "accept tcp " + ln_.Addr()));
      epoll_event off{};
      off.data.ptr = &listenTag;
      epoll_ctl(ep_, EPOLL_CTL_MOD, ln_.NativeHandle(), &off);
      acceptPausedUntil_ = now + kAcceptPause;
      return;
    }
    // A client that never finishes its line is cut off rather than held
    // forever.
    conns_.push_back(Conn{fd, peer});
    ConnIt c = std::prev(conns_.end());
    c->self = c;
    c->deadline = now + kEventReadTimeout;
    // The line usually arrives with the connection, and then the
    // connection is served without ever entering the epoll set.
    onReadable(c);
  }
}

void EventLoop::onReadable(ConnIt c) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n > 0) {
      size_t from = c->in.size();
      c->in.append(buf, static_cast<size_t>(n));
      size_t nl = c->in.find('\n', from);
      if (nl != std::string::npos) {
        if (nl > kMaxEventLine) return cutReading(c, ErrLineTooLong);
        return serve(c, std::string_view(c->in).substr(0, nl));
      }
      if (c->in.size() > kMaxEventLine) return cutReading(c, ErrLineTooLong);
      continue;
    }
    if (n == 0) {
      // End of stream ends the line; with nothing sent there is no reply.
      if (c->in.empty()) return close(c);
      return serve(c, c->in);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!c->watched && !watch(c, EPOLLIN)) {
        cutReading(c, Wrap(Error::FromErrno(errno, "epoll_ctl"), prefix(*c, "read")));
      }
      return;
    }
    return cutReading(c, Wrap(Error::FromErrno(errno, "read"), prefix(*c, "read")));
  }
}

void EventLoop::serve(ConnIt c, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto ev = ParseSessionEvent(line);
  if (!ev) {
    logger_.Error("parsing session event", "error", ev.error(), "raw", line);
    return reply(c, 400, "invalid JSON");
  }
  logger_.Info("session event received", "action", ev->action, "session_id", ev->session_id, "connected", ev->connected,
               "idle", ev->idle);
  std::string sessionID = ev->session_id;
  if (sessions_.TrySend(std::move(*ev))) return reply(c, 200, "ok");
  logger_.Warn("session events channel full, event not accepted", "session_id", sessionID);
  reply(c, 503, "session event queue full; retry");
}

void EventLoop::reply(ConnIt c, int status, std::string_view detail) {
  c->phase = Phase::kWriting;
  c->in.clear();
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
    ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_MORE);
    if (n > 0) {
      c->out.erase(0, static_cast<size_t>(n));
      // Sends it: a close alone would drop it when the client sent more
      // than its line, since unread input makes close reset the connection.
      if (c->out.empty()) ::shutdown(c->fd, SHUT_WR);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (watch(c, EPOLLOUT)) return;
      logger_.Error("writing response", "error", Wrap(Error::FromErrno(errno, "epoll_ctl"), prefix(*c, "write")));
      break;
    }
    logger_.Error("writing response", "error", Wrap(Error::FromErrno(errno, "write"), prefix(*c, "write")));
    break;
  }
  close(c);
}

bool EventLoop::watch(ConnIt c, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &*c;
  if (epoll_ctl(ep_, c->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev) != 0) return false;
  c->watched = true;
  return true;
}

void EventLoop::expire(ConnIt c) {
  if (c->phase == Phase::kReading) return cutReading(c, Wrap(ErrIOTimeout, prefix(*c, "read")));
  logger_.Error("writing response", "error", Wrap(ErrIOTimeout, prefix(*c, "write")));
  close(c);
}

void EventLoop::cutReading(ConnIt c, const Error& why) {
  logger_.Error("reading from connection", "error", why, "remote", FormatSockaddr(c->peer));
  close(c);
}

void EventLoop::close(ConnIt c) {
  // Removed explicitly: a child forked meanwhile may hold the descriptor,
  // and then close() alone would leave it in the set.
  if (c->watched) epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
  ::close(c->fd);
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
