/*
 * Implements the socket half of TcpConn and TcpListener on Linux, using nonblocking sockets. Each
 * operation enters the socket's gate through a Use, tries the system call, and on EAGAIN waits in
 * WaitSock, which polls the socket, a per-socket eventfd written by Close, and a per-wait eventfd
 * signalled by the context's done callback, bounded by an optional deadline. WaitError turns a
 * wait's outcome into ErrNetClosed, the context's error, ErrIOTimeout or the poll errno, wrapped
 * with the operation's prefix. Close from any thread marks the gate closed, signals the eventfd
 * and shuts the socket down; the descriptor itself is closed only once no call is inside. Address
 * helpers for loopback tests and route lookup follow.
 */
#include "internal/base/net.h"
#include "internal/base/net_impl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace tq {

namespace {

using netdetail::Clock;
using netdetail::HostPort;
using netdetail::Sock;

}  // namespace

namespace {

// Returns an empty string when getsockname fails.
std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

// Adds 1 to the eventfd counter; the result is discarded.
void WriteEvent(int efd) {
  uint64_t one = 1;
  (void)!write(efd, &one, sizeof one);
}

}  // namespace

namespace netdetail {

// A socket whose blocking waits can be interrupted by Close from another
// thread (closed_efd, written once and never drained) or by a context (an
// eventfd per wait). The descriptor is closed only when no call is using it,
// so a concurrent call never touches a reused descriptor number.
struct Sock {
  // Counts calls in progress so the descriptor is released only when none is using it.
  SockGate gate;
  // Set to -1 once released, so the destructor does not close it a second time.
  int fd = -1;
  // Written once by Close and never drained, so it stays readable and every later wait sees the
  // close at once.
  int closed_efd = -1;

  // If eventfd fails, closed_efd stays negative, and poll ignores entries with a negative
  // descriptor.
  explicit Sock(int f) : fd(f), closed_efd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Sock() {
    if (fd >= 0) ::close(fd);
    if (closed_efd >= 0) ::close(closed_efd);
  }

  bool Enter() { return gate.Enter(); }
  void Leave() {
    gate.Leave([this] { release(); });
  }
  // The eventfd wakes waits in poll and shutdown makes a pending recv or accept return; release
  // runs here only if idle, otherwise the last Leave runs it.
  void Close() {
    gate.Close([this](bool idle) {
      if (fd < 0) return;
      WriteEvent(closed_efd);
      shutdown(fd, SHUT_RDWR);  // stops a listener at once, tells a peer
      if (idle) release();
    });
  }
  bool IsClosed() { return gate.IsClosed(); }

 private:
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void SockDeleter::operator()(Sock* s) const { delete s; }

}  // namespace netdetail

namespace {

// Scoped entry into the gate; Leave runs only if Enter succeeded, and callers must check ok before
// using fd.
struct Use {
  Sock& s;
  bool ok;
  explicit Use(Sock& sock) : s(sock), ok(sock.Enter()) {}
  ~Use() {
    if (ok) s.Leave();
  }
};

enum class WaitEnd { kReady, kClosed, kContext, kTimeout, kError };

// Waits until `events` on the socket, Close, the context's end or the
// deadline. The caller holds a Use.
WaitEnd WaitSock(Sock& s, const Context& ctx, short events, std::optional<Clock::time_point> deadline) {
  int opfd = -1;
  Registration reg;
  // The background context never ends, so it needs neither an eventfd nor a callback.
  if (!(ctx == Context::Background())) {
    opfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (opfd < 0) return WaitEnd::kError;
    // The callback only writes the eventfd; the loop below notices through ctx.Done().
    reg = ctx.OnDone([opfd] { WriteEvent(opfd); });
  }
  WaitEnd end = WaitEnd::kError;
  for (;;) {
    // Close and context end are rechecked on every pass, so a wake-up from either eventfd ends the
    // loop on the next iteration.
    if (s.IsClosed()) {
      end = WaitEnd::kClosed;
      break;
    }
    if (ctx.Done()) {
      end = WaitEnd::kContext;
      break;
    }
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up so a deadline 0.3 ms away waits 1 ms instead of polling with 0 in a busy loop;
      // capped at 2^30 ms to fit poll's int timeout.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        end = WaitEnd::kTimeout;
        break;
      }
      timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd fds[3] = {{s.fd, events, 0}, {s.closed_efd, POLLIN, 0}, {opfd, POLLIN, 0}};
    // The context eventfd is passed only when it exists.
    int rc = poll(fds, opfd >= 0 ? 3 : 2, timeout_ms);
    // EINTR retries; any other poll failure leaves end as kError, for WaitError to report with
    // errno.
    if (rc < 0 && errno != EINTR) break;
    // Error or hangup events on the socket also count as ready, so the retried system call reports
    // them; readiness is ignored once Close has signalled.
    if (rc > 0 && fds[0].revents != 0 && fds[1].revents == 0) {
      end = WaitEnd::kReady;
      break;
    }
  }
  // The callback is removed before its eventfd is closed, so it can never write to a closed or
  // reused descriptor.
  reg.Release();
  if (opfd >= 0) ::close(opfd);
  return end;
}

Error WaitError(WaitEnd end, const Context& ctx, const std::string& prefix) {
  switch (end) {
    case WaitEnd::kClosed:
      return Wrap(ErrNetClosed, prefix);
    case WaitEnd::kContext:
      return Wrap(*ctx.Err(), prefix);
    case WaitEnd::kTimeout:
      return Wrap(ErrIOTimeout, prefix);
    default:
      // Covers kError, whose cause is the errno left by a failed poll or eventfd call.
      return Wrap(Error::FromErrno(errno, "poll"), prefix);
  }
}

// Strips one pair of brackets, so "[::1]" resolves as "::1"; an empty host is passed as null,
// which with AI_PASSIVE gives the wildcard address. The caller owns the list and must free it with
// freeaddrinfo.
Result<addrinfo*> Resolve(const std::string& host, int port, bool passive, const std::string& op) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo* res = nullptr;
  std::string svc = std::to_string(port);
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), svc.c_str(), &hints, &res);
  if (rc != 0) {
    // Lookup failures read like "dial tcp: lookup example: no such host".
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return Fail(Error(fmt::format("{}: lookup {}: {}", op, host, why)));
  }
  return res;
}

}  // namespace

// ---- TcpConn ---------------------------------------------------------------

Status TcpConn::Impl::Fill(const Context& ctx) {
  // Holds the gate for the whole fill, including waits, so Close cannot release the descriptor
  // underneath.
  Use use(*sock);
  if (!use.ok) return Fail(Wrap(ErrNetClosed, OpPrefix("read")));
  char buf[8192];
  for (;;) {
    // The deadline is checked before every recv, so once it has passed a read fails even when data
    // is waiting.
    if (auto dl = ReadDeadline(); dl && Clock::now() >= *dl) return Fail(Wrap(ErrIOTimeout, OpPrefix("read")));
    ssize_t n = recv(sock->fd, buf, sizeof buf, 0);
    // Our own Close shuts the socket down, which reads as end of stream.
    if (n <= 0 && sock->IsClosed()) return Fail(Wrap(ErrNetClosed, OpPrefix("read")));
    if (n > 0) {
      // Returns after the first chunk of up to 8192 bytes; callers loop if they need more.
      rbuf.append(buf, static_cast<size_t>(n));
      return Ok();
    }
    if (n == 0) {
      eof = true;
      return Ok();
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (sock->IsClosed()) return Fail(Wrap(ErrNetClosed, OpPrefix("read")));
      return Fail(Wrap(Error::FromErrno(errno, "read"), OpPrefix("read")));
    }
    // Waits for input, then loops to retry recv.
    WaitEnd end = WaitSock(*sock, ctx, POLLIN, ReadDeadline());
    if (end != WaitEnd::kReady) return Fail(WaitError(end, ctx, OpPrefix("read")));
  }
}

Result<TcpConn> TcpConn::Dial(const Context& ctx, const std::string& host, int port, std::chrono::nanoseconds timeout) {
  // A context that has already ended fails before any lookup, which itself cannot be interrupted.
  if (ctx.Done()) return Fail(Wrap(*ctx.Err(), "dial tcp " + HostPort(host, port)));
  TQ_ASSIGN_OR_RETURN(addrinfo * res, Resolve(host, port, false, "dial tcp"));
  std::optional<Clock::time_point> deadline;
  // A zero or negative timeout means no deadline; only the context bounds the wait.
  if (timeout > std::chrono::nanoseconds::zero()) deadline = Clock::now() + timeout;
  std::optional<Error> last;
  // Tries each resolved address in order and keeps the last error for the final failure.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    std::string prefix = "dial tcp " + FormatSockaddr(ss);
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Wrap(Error::FromErrno(errno, "socket"), prefix);
      continue;
    }
    // From here the Impl owns the descriptor, so each continue below closes it when impl goes out
    // of scope.
    auto impl = std::make_unique<Impl>(netdetail::SockPtr(new Sock(fd)), "", FormatSockaddr(ss));
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A nonblocking connect normally reports EINPROGRESS; any other failure moves on to the next
    // address.
    if (rc != 0 && errno != EINPROGRESS) {
      last = Wrap(Error::FromErrno(errno, "connect"), prefix);
      continue;
    }
    if (rc != 0) {
      Use use(*impl->sock);
      WaitEnd end = WaitSock(*impl->sock, ctx, POLLOUT, deadline);
      if (end != WaitEnd::kReady) {
        last = WaitError(end, ctx, prefix);
        // Context end and timeout stop the whole dial, since later addresses would share the same
        // deadline; a wait error tries the next address.
        if (end == WaitEnd::kContext || end == WaitEnd::kTimeout) break;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR holds the outcome of the connect once the socket is writable.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = Wrap(Error::FromErrno(err, "connect"), prefix);
        continue;
      }
    }
    // The local address is known only after the connection is made.
    impl->local = LocalText(fd);
    freeaddrinfo(res);
    return TcpConn(std::move(impl));
  }
  freeaddrinfo(res);
  // Reached with no error only when resolution returned an empty list.
  if (!last) last = Error(fmt::format("dial tcp {}: no address", HostPort(host, port)));
  return Fail(*last);
}

Status TcpConn::Write(const Context& ctx, std::string_view data) {
  Use use(*impl_->sock);
  if (!use.ok) return Fail(Wrap(ErrNetClosed, impl_->OpPrefix("write")));
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = send(impl_->sock->fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // Partial sends are normal; the loop sends the remainder.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits for buffer space under the current write deadline, then retries the send.
      WaitEnd end = WaitSock(*impl_->sock, ctx, POLLOUT, impl_->WriteDeadline());
      if (end != WaitEnd::kReady) return Fail(WaitError(end, ctx, impl_->OpPrefix("write")));
      continue;
    }
    if (impl_->sock->IsClosed()) return Fail(Wrap(ErrNetClosed, impl_->OpPrefix("write")));
    return Fail(Wrap(Error::FromErrno(errno, "write"), impl_->OpPrefix("write")));
  }
  return Ok();
}

Status TcpConn::CloseWrite() {
  Use use(*impl_->sock);
  if (!use.ok) return Fail(Wrap(ErrNetClosed, impl_->OpPrefix("shutdown")));
  if (shutdown(impl_->sock->fd, SHUT_WR) != 0)
    return Fail(Wrap(Error::FromErrno(errno, "shutdown"), impl_->OpPrefix("close")));
  return Ok();
}

void TcpConn::Close() {
  // impl_ is null in a moved-from connection, so Close on it does nothing.
  if (impl_) impl_->sock->Close();
}

// ---- TcpListener -----------------------------------------------------------

Result<TcpListener> TcpListener::Listen(const std::string& host, int port, int backlog) {
  std::string prefix = "listen tcp " + HostPort(host, port);
  TQ_ASSIGN_OR_RETURN(addrinfo * res, Resolve(host, port, true, "listen tcp"));
  std::optional<Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Wrap(Error::FromErrno(errno, "socket"), prefix);
      continue;
    }
    // The Impl owns the descriptor, so each failing address below closes its socket when impl goes
    // out of scope.
    auto impl = std::make_unique<Impl>(netdetail::SockPtr(new Sock(fd)));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Wrap(Error::FromErrno(errno, "bind"), prefix);
      continue;
    }
    if (listen(fd, backlog) != 0) {
      last = Wrap(Error::FromErrno(errno, "listen"), prefix);
      continue;
    }
    // The address actually bound, so port 0 shows up as the chosen port.
    impl->addr = LocalText(fd);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // A wildcard listener cannot tell an accepted connection's local address in advance; Accept
    // checks this flag.
    impl->wildcard = ss.ss_family == AF_INET
                         ? reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr == htonl(INADDR_ANY)
                         : IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
    impl->port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                         : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    freeaddrinfo(res);
    return TcpListener(std::move(impl));
  }
  freeaddrinfo(res);
  return Fail(last.value_or(Error(prefix + ": no address")));
}

Result<TcpConn> TcpListener::Accept(const Context& ctx) {
  // Built before entering the gate so the closed error carries the listener's address.
  std::string prefix = "accept tcp " + impl_->addr;
  Use use(*impl_->sock);
  if (!use.ok) return Fail(Wrap(ErrNetClosed, prefix));
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = accept4(impl_->sock->fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // A listener on a specific address is also the connection's local end.
      std::string local = impl_->wildcard ? LocalText(fd) : impl_->addr;
      return TcpConn(
          std::make_unique<TcpConn::Impl>(netdetail::SockPtr(new Sock(fd)), std::move(local), FormatSockaddr(peer)));
    }
    // Checked before errno because the shutdown done by Close makes accept fail.
    if (impl_->sock->IsClosed()) return Fail(Wrap(ErrNetClosed, prefix));
    // ECONNABORTED means the peer left before the connection was taken; accepting again is enough.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Wrap(Error::FromErrno(errno, "accept"), prefix));
    // Accept has no deadline; only Close or the context ends the wait.
    WaitEnd end = WaitSock(*impl_->sock, ctx, POLLIN, std::nullopt);
    if (end != WaitEnd::kReady) return Fail(WaitError(end, ctx, prefix));
  }
}

void TcpListener::Close() {
  if (impl_) impl_->sock->Close();
}

// Reads -1 once Close has released the descriptor.
int TcpListener::NativeHandle() const { return impl_->sock->fd; }
int TcpConn::NativeHandle() const { return impl_->sock->fd; }

// ---- address helpers -------------------------------------------------------

bool IsLoopbackAddress(std::string_view host) {
  // Only the exact name "localhost" is accepted without parsing.
  if (host == "localhost") return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4;
  // Any 127.x.y.z address: the top octet of the host-order value must be 127.
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // For ::ffff:a.b.c.d, byte 12 is the first octet of the embedded IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

Result<std::string> LocalAddressToward(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo* res = nullptr;
  std::string svc = std::to_string(port);
  // No socket is created until resolution succeeds; the lookup itself cannot be interrupted.
  int rc = getaddrinfo(h.c_str(), svc.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return Fail(Error(fmt::format("dial udp: lookup {}: {}", host, why)));
  }
  std::optional<Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error::FromErrno(errno, "socket");
      continue;
    }
    // connect() on a datagram socket only picks the route and source address.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // A route failure on one address moves on to the next.
      last = Wrap(Error::FromErrno(errno, "connect"), "dial udp " + HostPort(h, port));
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int grc = getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    ::close(fd);
    if (grc != 0) {
      last = Error::FromErrno(errno, "getsockname");
      continue;
    }
    freeaddrinfo(res);
    // unmapV4 turns an IPv4-mapped IPv6 source into dotted IPv4 form.
    return netdetail::AddressText(ss, true);
  }
  freeaddrinfo(res);
  return Fail(last.value_or(Error("dial udp: no address")));
}

}  // namespace tq
