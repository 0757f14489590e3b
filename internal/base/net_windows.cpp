// Sockets over Winsock. Every wait selects the socket's events onto an event
// object and waits on it together with the socket's close event and, for a
// cancellable context, an event its wake-up callback sets.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/net.h"
#include "internal/base/net_impl.h"
#include "internal/base/win32.h"

namespace tq {

namespace {

using netdetail::Clock;
using netdetail::HostPort;
using netdetail::Sock;

// A wait re-checks its socket at least this often, in case an edge of the
// event selection was missed; wake-ups themselves are immediate.
constexpr DWORD kWaitSliceMs = 500;

// Winsock must be started before any socket or resolver call; call_once has the first caller start
// it once for the process, and the result is not checked.
void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// The Go wording of the socket errors callers see; the rest carry the
// system's text.
Error SockError(int code, std::string_view op) {
  const char* text = nullptr;
  switch (code) {
    case WSAECONNREFUSED:
      text = "connection refused";
      break;
    case WSAECONNRESET:
      text = "connection reset by peer";
      break;
    case WSAECONNABORTED:
      text = "software caused connection abort";
      break;
    case WSAETIMEDOUT:
      text = "connection timed out";
      break;
    case WSAEADDRINUSE:
      text = "address already in use";
      break;
    case WSAEADDRNOTAVAIL:
      text = "cannot assign requested address";
      break;
    case WSAENETUNREACH:
      text = "network is unreachable";
      break;
    case WSAEHOSTUNREACH:
      text = "no route to host";
      break;
    case WSAEACCES:
      // Access denied takes the errno wording rather than fixed text.
      return Error::FromErrno(EACCES, op);
    case WSAESHUTDOWN:
      text = "broken pipe";
      break;
    default:
      break;
  }
  if (text != nullptr) return Error(fmt::format("{}: {}", op, text));
  return win32::FromCode(static_cast<unsigned long>(code), op);
}

}  // namespace

namespace {

// Returns an empty string when getsockname fails.
std::string LocalText(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

// Makes recv, send, connect and accept return WSAEWOULDBLOCK instead of blocking, so every wait
// goes through WaitSock.
bool SetNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

namespace netdetail {

// A socket whose waits Close (from any thread) or a context can interrupt.
// The socket is closed only once no call uses it.
struct Sock {
  SockGate gate;
  SOCKET s = INVALID_SOCKET;
  // Manual-reset event that Close sets and nothing resets, so every current and later WaitSock
  // wakes on it.
  HANDLE closed_ev = nullptr;

  explicit Sock(SOCKET sock) : s(sock), closed_ev(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Sock() {
    if (s != INVALID_SOCKET) closesocket(s);
    if (closed_ev != nullptr) CloseHandle(closed_ev);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  bool Enter() { return gate.Enter(); }
  void Leave() {
    gate.Leave([this] { release(); });
  }
  void Close() {
    // Sets the close event first to wake waits, and shuts down both directions so blocked recv and
    // send return. The handle is released here only when the gate reports idle; otherwise release
    // is left to Leave.
    gate.Close([this](bool idle) {
      if (closed_ev != nullptr) SetEvent(closed_ev);
      if (s == INVALID_SOCKET) return;
      shutdown(s, SD_BOTH);
      if (idle) release();
    });
  }
  bool IsClosed() { return gate.IsClosed(); }

 private:
  // Marks the handle invalid so the destructor does not close it a second time.
  void release() {
    if (s != INVALID_SOCKET) closesocket(s);
    s = INVALID_SOCKET;
  }
};

// Defined here, where Sock is complete, so that SockPtr can delete it.
void SockDeleter::operator()(Sock* s) const { delete s; }

}  // namespace netdetail

namespace {

// Scoped Enter and Leave: ok is false once the socket is closed, and callers then fail with
// ErrNetClosed without touching s. Leave runs only after a successful Enter.
struct Use {
  Sock& s;
  bool ok;
  explicit Use(Sock& sock) : s(sock), ok(sock.Enter()) {}
  ~Use() {
    if (ok) s.Leave();
  }
};

// kReady means the caller should retry its operation, not that the operation will succeed.
enum class WaitEnd { kReady, kClosed, kContext, kTimeout, kError };

// Waits for one of the FD_* `events`, Close, the context's end or the
// deadline; `connect_err` receives the outcome of a pending connect. The
// caller holds a Use.
WaitEnd WaitSock(Sock& s, const Context& ctx, long events, std::optional<Clock::time_point> deadline,
                 int* connect_err = nullptr) {
  WSAEVENT ev = WSACreateEvent();
  if (ev == WSA_INVALID_EVENT) return WaitEnd::kError;
  HANDLE opev = nullptr;
  Registration reg;
  // Only a context other than Background gets an event and a callback; Background waits use just
  // the socket and close events.
  if (!(ctx == Context::Background())) {
    opev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (opev == nullptr) {
      WSACloseEvent(ev);
      return WaitEnd::kError;
    }
    reg = ctx.OnDone([opev] { SetEvent(opev); });
  }
  WaitEnd end = WaitEnd::kError;
  // If selecting fails, the wait ends with kError.
  if (WSAEventSelect(s.s, ev, events) == 0) {
    for (;;) {
      // Checked before every wait, so a Close or cancel that came before the events were set up is
      // still seen.
      if (s.IsClosed()) {
        end = WaitEnd::kClosed;
        break;
      }
      if (ctx.Done()) {
        end = WaitEnd::kContext;
        break;
      }
      DWORD timeout = kWaitSliceMs;
      if (deadline) {
        // Rounding up stops a fraction of a millisecond from becoming a zero wait: 1.2 ms left
        // waits 2 ms. With 1200 ms left the wait is capped at 500 ms and recomputed on the next
        // pass.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          end = WaitEnd::kTimeout;
          break;
        }
        timeout = static_cast<DWORD>(std::min<long long>(left, kWaitSliceMs));
      }
      // The context event comes last, so it can be left out of the count when there is none.
      HANDLE handles[3] = {ev, s.closed_ev, opev};
      DWORD rc = WaitForMultipleObjects(opev != nullptr ? 3 : 2, handles, FALSE, timeout);
      if (rc == WAIT_OBJECT_0) {
        WSANETWORKEVENTS ne{};
        // The FD_CONNECT error slot holds the connect's outcome, zero on success.
        WSAEnumNetworkEvents(s.s, ev, &ne);
        if (connect_err != nullptr && (ne.lNetworkEvents & FD_CONNECT) != 0)
          *connect_err = ne.iErrorCode[FD_CONNECT_BIT];
        end = WaitEnd::kReady;
        break;
      }
      if (rc == WAIT_TIMEOUT) {
        // A connect reports only through its event; other operations are
        // simply tried again.
        if (connect_err == nullptr) {
          end = WaitEnd::kReady;
          break;
        }
        continue;
      }
      // Close or the context ending loops back to the top, where the IsClosed and Done checks turn
      // them into kClosed or kContext.
      if (rc == WAIT_OBJECT_0 + 1 || rc == WAIT_OBJECT_0 + 2) continue;  // re-checked at the top
      break;
    }
    // Undoes the selection, so the next wait can select other events on a new event object.
    WSAEventSelect(s.s, nullptr, 0);
  }
  reg.Release();
  if (opev != nullptr) CloseHandle(opev);
  WSACloseEvent(ev);
  return end;
}

// Turns a WaitEnd into an error under the caller's prefix; kError reports the last Winsock error
// under "wait".
Error WaitError(WaitEnd end, const Context& ctx, const std::string& prefix) {
  switch (end) {
    case WaitEnd::kClosed:
      return Wrap(ErrNetClosed, prefix);
    case WaitEnd::kContext:
      // The context's own error, so a cancel reports ErrCanceled and an expired timeout
      // ErrDeadlineExceeded.
      return Wrap(*ctx.Err(), prefix);
    case WaitEnd::kTimeout:
      return Wrap(ErrIOTimeout, prefix);
    default:
      return Wrap(SockError(WSAGetLastError(), "wait"), prefix);
  }
}

std::string StripBrackets(const std::string& host) {
  // Removes one pair of brackets: "[::1]" becomes "::1", while "[]" is kept because it is only two
  // characters.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Result<addrinfo*> Resolve(const std::string& host, int port, int socktype, bool passive, const std::string& op) {
  Startup();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  // The service is always a numeric port. With AI_PASSIVE an empty host, passed as null, yields
  // the wildcard address to bind.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  std::string h = StripBrackets(host);
  addrinfo* res = nullptr;
  std::string svc = std::to_string(port);
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), svc.c_str(), &hints, &res);
  if (rc != 0) {
    // The message keeps the host as given, brackets included.
    std::string why = (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) ? "no such host" : win32::MessageText(rc);
    return Fail(Error(fmt::format("{}: lookup {}: {}", op, host, why)));
  }
  return res;
}

SOCKET NewSocket(int family, int type) {
  return WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Codes meaning the call should wait and retry rather than fail.
bool WouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS || code == WSAEINTR; }

}  // namespace

// ---- TcpConn ---------------------------------------------------------------

Status TcpConn::Impl::Fill(const Context& ctx) {
  Use use(*sock);
  if (!use.ok) return Fail(Wrap(ErrNetClosed, OpPrefix("read")));
  // Each call returns after at most one recv that gets data, so rbuf grows by at most 8192 bytes
  // per call.
  char buf[8192];
  for (;;) {
    // Checked before every attempt, because WaitSock can return kReady when a slice ends exactly
    // at the deadline; the next pass then reports ErrIOTimeout.
    if (auto dl = ReadDeadline(); dl && Clock::now() >= *dl) return Fail(Wrap(ErrIOTimeout, OpPrefix("read")));
    int n = recv(sock->s, buf, sizeof buf, 0);
    // After Close shuts the socket down, recv returns 0 or an error; checking IsClosed first
    // reports ErrNetClosed instead of EOF or a reset.
    if (n <= 0 && sock->IsClosed()) return Fail(Wrap(ErrNetClosed, OpPrefix("read")));
    if (n > 0) {
      rbuf.append(buf, static_cast<size_t>(n));
      return Ok();
    }
    if (n == 0) {
      eof = true;
      return Ok();
    }
    int code = WSAGetLastError();
    if (!WouldBlock(code)) return Fail(Wrap(SockError(code, "read"), OpPrefix("read")));
    // FD_CLOSE wakes the wait on a peer close too; the next recv then returns 0.
    WaitEnd end = WaitSock(*sock, ctx, FD_READ | FD_CLOSE, ReadDeadline());
    if (end != WaitEnd::kReady) return Fail(WaitError(end, ctx, OpPrefix("read")));
  }
}

Result<TcpConn> TcpConn::Dial(const Context& ctx, const std::string& host, int port, std::chrono::nanoseconds timeout) {
  if (ctx.Done()) return Fail(Wrap(*ctx.Err(), "dial tcp " + HostPort(host, port)));
  TQ_ASSIGN_OR_RETURN(addrinfo * res, Resolve(host, port, SOCK_STREAM, false, "dial tcp"));
  std::optional<Clock::time_point> deadline;
  // A zero or negative timeout sets no deadline of its own; the context can still end the dial.
  if (timeout > std::chrono::nanoseconds::zero()) deadline = Clock::now() + timeout;
  std::optional<Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    std::string prefix = "dial tcp " + FormatSockaddr(ss);
    SOCKET s = NewSocket(ai->ai_family, SOCK_STREAM);
    if (s == INVALID_SOCKET) {
      last = Wrap(SockError(WSAGetLastError(), "socket"), prefix);
      continue;
    }
    // From here impl owns the socket, so each continue below destroys impl and the socket with it.
    auto impl = std::make_unique<Impl>(netdetail::SockPtr(new Sock(s)), "", FormatSockaddr(ss));
    if (!SetNonBlocking(s)) {
      last = Wrap(SockError(WSAGetLastError(), "socket"), prefix);
      continue;
    }
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      int code = WSAGetLastError();
      // A non-blocking connect reports WSAEWOULDBLOCK while in progress; any other code fails only
      // this address, and the loop tries the next one.
      if (code != WSAEWOULDBLOCK) {
        last = Wrap(SockError(code, "connect"), prefix);
        continue;
      }
      // Selecting FD_CONNECT after the connect finished still reports it.
      Use use(*impl->sock);
      int err = -1;
      WaitEnd end = WaitEnd::kReady;
      // err stays -1 until FD_CONNECT is reported, so the wait repeats when the event fired
      // without it.
      while (err == -1) {
        end = WaitSock(*impl->sock, ctx, FD_CONNECT, deadline, &err);
        if (end != WaitEnd::kReady) break;
      }
      if (end != WaitEnd::kReady) {
        last = WaitError(end, ctx, prefix);
        // A context end or the deadline covers the whole dial, so no further address is tried.
        if (end == WaitEnd::kContext || end == WaitEnd::kTimeout) break;
        continue;
      }
      if (err != 0) {
        last = Wrap(SockError(err, "connect"), prefix);
        continue;
      }
    }
    // Read after connect, once the system has bound a local address.
    impl->local = LocalText(s);
    freeaddrinfo(res);
    return TcpConn(std::move(impl));
  }
  freeaddrinfo(res);
  if (!last) last = Error(fmt::format("dial tcp {}: no address", HostPort(host, port)));
  return Fail(*last);
}

Status TcpConn::Write(const Context& ctx, std::string_view data) {
  Use use(*impl_->sock);
  if (!use.ok) return Fail(Wrap(ErrNetClosed, impl_->OpPrefix("write")));
  while (!data.empty()) {
    // send takes an int length, so each call sends at most 1 << 30 bytes and larger data loops.
    int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
    int n = send(impl_->sock->s, data.data(), chunk, 0);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int code = WSAGetLastError();
    if (n < 0 && WouldBlock(code)) {
      WaitEnd end = WaitSock(*impl_->sock, ctx, FD_WRITE | FD_CLOSE, impl_->WriteDeadline());
      if (end != WaitEnd::kReady) return Fail(WaitError(end, ctx, impl_->OpPrefix("write")));
      continue;
    }
    // Any other failure after Close reports ErrNetClosed instead of the error the shutdown caused.
    if (impl_->sock->IsClosed()) return Fail(Wrap(ErrNetClosed, impl_->OpPrefix("write")));
    return Fail(Wrap(SockError(code, "write"), impl_->OpPrefix("write")));
  }
  return Ok();
}

Status TcpConn::CloseWrite() {
  Use use(*impl_->sock);
  if (!use.ok) return Fail(Wrap(ErrNetClosed, impl_->OpPrefix("shutdown")));
  // Shuts down only sending: the peer sees EOF while this end can still receive.
  if (shutdown(impl_->sock->s, SD_SEND) != 0)
    return Fail(Wrap(SockError(WSAGetLastError(), "shutdown"), impl_->OpPrefix("close")));
  return Ok();
}

void TcpConn::Close() {
  if (impl_) impl_->sock->Close();
}

// ---- TcpListener -----------------------------------------------------------

Result<TcpListener> TcpListener::Listen(const std::string& host, int port, int backlog) {
  std::string prefix = "listen tcp " + HostPort(host, port);
  TQ_ASSIGN_OR_RETURN(addrinfo * res, Resolve(host, port, SOCK_STREAM, true, "listen tcp"));
  std::optional<Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    SOCKET s = NewSocket(ai->ai_family, SOCK_STREAM);
    if (s == INVALID_SOCKET) {
      last = Wrap(SockError(WSAGetLastError(), "socket"), prefix);
      continue;
    }
    auto impl = std::make_unique<Impl>(netdetail::SockPtr(new Sock(s)));
    // SO_REUSEADDR on Windows would let another process bind the same port;
    // exclusive use is the safe form (Windows has no TIME_WAIT bind problem).
    BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      last = Wrap(SockError(WSAGetLastError(), "bind"), prefix);
      continue;
    }
    if (listen(s, backlog) != 0) {
      last = Wrap(SockError(WSAGetLastError(), "listen"), prefix);
      continue;
    }
    // Non-blocking, so Accept waits in WaitSock, where Close and the context can wake it.
    SetNonBlocking(s);
    impl->addr = LocalText(s);
    sockaddr_storage ss{};
    int len = sizeof ss;
    // Read again for the numeric port, which is where the port chosen for port 0 is learned.
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      // On a wildcard listener, Accept reads each connection's own local address instead of using
      // the listen address.
      impl->wildcard = a->sin_addr.s_addr == htonl(INADDR_ANY);
      impl->port = ntohs(a->sin_port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      impl->wildcard = IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr);
      impl->port = ntohs(a->sin6_port);
    }
    freeaddrinfo(res);
    return TcpListener(std::move(impl));
  }
  freeaddrinfo(res);
  return Fail(last.value_or(Error(prefix + ": no address")));
}

Result<TcpConn> TcpListener::Accept(const Context& ctx) {
  std::string prefix = "accept tcp " + impl_->addr;
  Use use(*impl_->sock);
  if (!use.ok) return Fail(Wrap(ErrNetClosed, prefix));
  for (;;) {
    sockaddr_storage peer{};
    int peer_len = sizeof peer;
    SOCKET s = accept(impl_->sock->s, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (s != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      SetNonBlocking(s);
      std::string local = impl_->wildcard ? LocalText(s) : impl_->addr;
      return TcpConn(
          std::make_unique<TcpConn::Impl>(netdetail::SockPtr(new Sock(s)), std::move(local), FormatSockaddr(peer)));
    }
    // After Close, any accept failure is reported as ErrNetClosed.
    if (impl_->sock->IsClosed()) return Fail(Wrap(ErrNetClosed, prefix));
    int code = WSAGetLastError();
    // A connection that was reset or aborted before it was accepted is skipped.
    if (code == WSAECONNRESET || code == WSAECONNABORTED) continue;
    if (!WouldBlock(code)) return Fail(Wrap(SockError(code, "accept"), prefix));
    // No deadline: only a connection, Close or the context ends the wait.
    WaitEnd end = WaitSock(*impl_->sock, ctx, FD_ACCEPT, std::nullopt);
    if (end != WaitEnd::kReady) return Fail(WaitError(end, ctx, prefix));
  }
}

void TcpListener::Close() {
  if (impl_) impl_->sock->Close();
}

int TcpListener::NativeHandle() const { return static_cast<int>(impl_->sock->s); }
int TcpConn::NativeHandle() const { return static_cast<int>(impl_->sock->s); }

// ---- address helpers -------------------------------------------------------

bool IsLoopbackAddress(std::string_view host) {
  // No other name is resolved, so any other name is not loopback.
  if (host == "localhost") return true;
  Startup();
  std::string h = StripBrackets(std::string(host));
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // A v4-mapped address keeps the IPv4 octets in its last four bytes, so byte 12 is 127 for
    // ::ffff:127.0.0.1.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

Result<std::string> LocalAddressToward(const std::string& host, int port) {
  // Resolved for datagrams, so the connect below only picks a route and sends nothing.
  auto res_or = Resolve(host, port, SOCK_DGRAM, false, "dial udp");
  if (!res_or) return Fail(res_or.error());
  addrinfo* res = *res_or;
  std::optional<Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    SOCKET s = NewSocket(ai->ai_family, SOCK_DGRAM);
    if (s == INVALID_SOCKET) {
      last = SockError(WSAGetLastError(), "socket");
      continue;
    }
    // connect() on a datagram socket only picks the route and source address.
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      last = Wrap(SockError(WSAGetLastError(), "connect"), "dial udp " + HostPort(StripBrackets(host), port));
      closesocket(s);
      continue;
    }
    sockaddr_storage ss{};
    int len = sizeof ss;
    int grc = getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    // Read before closesocket, which could overwrite the last error.
    int code = WSAGetLastError();
    closesocket(s);
    if (grc != 0) {
      last = SockError(code, "getsockname");
      continue;
    }
    freeaddrinfo(res);
    return netdetail::AddressText(ss, true);
  }
  freeaddrinfo(res);
  return Fail(last.value_or(Error("dial udp: no address")));
}

}  // namespace tq
