// TCP listener and connection with cancellable waits, plus address helpers.
// Every blocking call polls its socket together with an eventfd that the
// context's wake-up callback (or Close from another thread) signals.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

struct sockaddr_storage;

namespace tq {

// "use of closed network connection"
extern const Error ErrNetClosed;
// "i/o timeout": a read deadline or dial timeout passed.
extern const Error ErrIOTimeout;
// "line too long": ReadLine found no line end within its limit.
extern const Error ErrLineTooLong;
// "EOF": end of stream before any byte of a line.
extern const Error ErrEOF;

class TcpConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects within `timeout` (zero: the context only). Errors read like
  // "dial tcp 127.0.0.1:9: connect: connection refused"; a timeout unwraps
  // to ErrIOTimeout, a cancelled context to its error. Name resolution is
  // not interruptible (meant for loopback and literal addresses).
  [[nodiscard]] static Result<TcpConn> Dial(const Context& ctx, const std::string& host, int port,
                                            std::chrono::nanoseconds timeout = {});

  TcpConn(TcpConn&&) noexcept;
  TcpConn& operator=(TcpConn&&) noexcept;
  ~TcpConn();

  // Writes all of `data`.
  [[nodiscard]] Status Write(const Context& ctx, std::string_view data);
  // Up to `n` bytes; 0 at end of stream.
  [[nodiscard]] Result<size_t> Read(const Context& ctx, char* buf, size_t n);
  // One line without "\n" (a final "\r" dropped). End of stream ends a
  // line; at end of stream with nothing read: ErrEOF. More than `max_bytes`
  // before the line end: ErrLineTooLong.
  [[nodiscard]] Result<std::string> ReadLine(const Context& ctx, size_t max_bytes);
  // Reads fail with ErrIOTimeout after this instant; nullopt clears it.
  void SetReadDeadline(std::optional<Clock::time_point> deadline);
  // Writes that cannot proceed fail with ErrIOTimeout after this instant.
  void SetWriteDeadline(std::optional<Clock::time_point> deadline);

  // Half-close: the peer reads end of stream; we can still read.
  [[nodiscard]] Status CloseWrite();
  // Closes the socket; a read or write blocked in another thread returns
  // ErrNetClosed.
  void Close();

  std::string LocalAddr() const;  // "127.0.0.1:40000"
  std::string RemoteAddr() const;
  // Bytes already read from the socket that no read has returned yet.
  size_t Buffered() const;
  // The socket, for callers that layer a protocol on it; Close stays ours.
  int NativeHandle() const;

  struct Impl;

 private:
  explicit TcpConn(std::unique_ptr<Impl> impl);
  friend class TcpListener;
  std::unique_ptr<Impl> impl_;
};

class TcpListener {
 public:
  // Port 0 picks a free port. SO_REUSEADDR is set. Errors read like
  // "listen tcp 1.2.3.4:5: bind: cannot assign requested address".
  [[nodiscard]] static Result<TcpListener> Listen(const std::string& host, int port, int backlog = 128);

  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

  int port() const;
  std::string Addr() const;  // "127.0.0.1:40000"

  // Waits for a connection. Returns the context's error when it ends, and
  // ErrNetClosed (wrapped as "accept tcp <addr>: use of closed network
  // connection") once Close was called, also from another thread.
  [[nodiscard]] Result<TcpConn> Accept(const Context& ctx);
  // Stops listening and wakes a pending Accept. Thread-safe, idempotent.
  void Close();
  // The non-blocking listening descriptor, for a caller that runs its own
  // event loop on it; that caller must be the only one to Close.
  int NativeHandle() const;

  struct Impl;

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "127.0.0.1:40000" / "[::1]:40000" for an IPv4 or IPv6 socket address.
std::string FormatSockaddr(const sockaddr_storage& ss);

// "localhost", 127.0.0.0/8, ::1 (also "[::1]") and IPv4-mapped loopback.
bool IsLoopbackAddress(std::string_view host);

// The local address that a connected UDP socket toward host:port gets (routes
// are looked up, nothing is sent): "192.168.1.5" (IPv4-mapped IPv6 in dotted
// form) or an IPv6 text.
[[nodiscard]] Result<std::string> LocalAddressToward(const std::string& host, int port);

}  // namespace tq
