// HTTP/1.1 over a byte stream, shared by the transports: request head,
// response framing, keep-alive pool, timeouts and cancellation. A transport
// says where a request goes and how its connection is made (plain TCP, TLS,
// a proxy); everything on the wire after that is here.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/url.h"
#include "internal/http/http.h"

namespace tq::http::detail {

using Clock = std::chrono::steady_clock;

// A connected byte stream: the socket itself, or TLS over it.
class Wire {
 public:
  virtual ~Wire() = default;
  // Writes all of `data`.
  virtual Status Write(std::string_view data) = 0;
  // Up to `cap` bytes; 0 at end of stream.
  virtual Result<size_t> Read(char* buf, size_t cap) = 0;
  // As TcpConn::ReadLine: ErrEOF with nothing read, ErrLineTooLong.
  virtual Result<std::string> ReadLine(size_t max_bytes) = 0;
  // Bytes received that no read has returned yet.
  virtual size_t Buffered() const = 0;
  // Reads and writes fail with ErrIOTimeout after this instant.
  virtual void SetDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Thread-safe: a blocked read or write returns ErrNetClosed.
  virtual void Close() = 0;
  // For an idle connection: the peer closed it or sent something unasked.
  virtual bool Stale() = 0;
};

std::unique_ptr<Wire> NewTcpWire(TcpConn conn);
// The peer of an idle socket closed it or sent bytes (non-blocking peek).
bool SocketStale(TcpConn& conn);

// Where one request goes.
struct Route {
  std::string key;            // connections with the same key are interchangeable
  std::string target;         // request-target: origin form, or absolute for a proxy
  std::vector<Header> extra;  // sent after the caller's headers (proxy credentials)
};

struct Conn {
  std::unique_ptr<Wire> wire;
  std::string key;
  Clock::time_point idle_since{};
};

class ConnTransport : public Transport, public std::enable_shared_from_this<ConnTransport> {
 public:
  Result<Response> Do(const Context& ctx, const Request& req, std::chrono::nanoseconds timeout,
                      size_t max_body) override;
  Result<StreamedResponse> Stream(const Context& ctx, const Request& req, std::chrono::nanoseconds timeout) override;

  // The route of a parsed URL; errors are the detail after `Get "url": `.
  virtual Result<Route> Plan(const URL& u) = 0;
  // A new connection for the route; errors as for Plan (the exchange maps
  // timeouts and cancellation).
  virtual Result<std::unique_ptr<Wire>> Dial(const Context& ctx, const URL& u, const Route& route,
                                             std::optional<Clock::time_point> deadline) = 0;
  // Whether this request may go on a kept connection (it is sent again on a
  // new one if the kept one turns out closed).
  virtual bool Reuses(const Request& req) const = 0;
  // Redirects followed (0: the 3xx response is returned as is).
  virtual int MaxRedirects() const { return 0; }
  // How long an idle connection is kept for reuse. Servers commonly drop
  // idle connections after about 5 s; by default one older than that is not
  // worth the attempt.
  virtual std::chrono::seconds IdleFor() const { return std::chrono::seconds(4); }

  std::unique_ptr<Conn> TakeIdle(const std::string& key);
  void PutIdle(std::unique_ptr<Conn> c);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // oldest first
};

}  // namespace tq::http::detail
