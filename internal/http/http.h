// The HTTP client seam. Only the implementation files (OpenSSL on Linux,
// WinHTTP on Windows) include a transport library; everything else talks to
// these types.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tq::http {

struct Header {
  std::string name;
  std::string value;
};

// Case-insensitive lookup of the first header with this name.
std::optional<std::string> FindHeader(const std::vector<Header>& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Streamed request body (large uploads): when set, it is called until it
  // returns 0 bytes; `body_size` is sent as Content-Length.
  std::function<Result<size_t>(char* buf, size_t cap)> body_reader;
  size_t body_size = 0;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  // Local wall-clock time at which the response headers arrived.
  std::chrono::system_clock::time_point headers_at{};
  std::optional<std::string> header(std::string_view name) const { return FindHeader(headers, name); }
};

// A response whose body the caller reads and closes; the transfer stays bound
// by the client's overall time limit and the request's context.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads up to `cap` bytes; 0 at end of body.
  virtual Result<size_t> Read(char* buf, size_t cap) = 0;
  virtual void Close() = 0;
};

struct StreamedResponse {
  int status = 0;
  std::vector<Header> headers;
  std::chrono::system_clock::time_point headers_at{};
  std::unique_ptr<BodyStream> body;
  std::optional<std::string> header(std::string_view name) const { return FindHeader(headers, name); }
};

struct TransportOptions {
  // PEM bytes of extra trusted roots, added to the system roots (not instead
  // of them). Empty: system roots only.
  std::string extra_ca_pem;
  // Path of a PEM file of extra roots, used instead of `extra_ca_pem` when
  // set; re-read when its size or modification time changes.
  std::string extra_ca_file;
  // Fixed proxy URL for every request; empty: the environment's
  // HTTPS_PROXY/HTTP_PROXY/NO_PROXY (either letter case).
  std::string proxy;
};

// Shared connection pool, trust and proxy settings. Safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] static Result<std::shared_ptr<Transport>> New(const TransportOptions& opts);
  // Plain HTTP straight to the server: no TLS, no proxy, no redirects. For
  // the local service's loopback API, which the agent calls on every beat;
  // a fraction of the general transport's cost. https URLs are refused.
  static std::shared_ptr<Transport> NewPlain();

  // What Client runs; `timeout` bounds the whole exchange (zero: none).
  [[nodiscard]] virtual Result<Response> Do(const Context& ctx, const Request& req, std::chrono::nanoseconds timeout,
                                            size_t max_body) = 0;
  [[nodiscard]] virtual Result<StreamedResponse> Stream(const Context& ctx, const Request& req,
                                                        std::chrono::nanoseconds timeout) = 0;
};

class Client {
 public:
  // `timeout` bounds the whole exchange (connect, request, headers, body);
  // zero means none (the caller's context deadline still applies).
  Client(std::shared_ptr<Transport> transport, std::chrono::nanoseconds timeout);

  // Sends the request and reads the whole body (at most `max_body` bytes;
  // more is an error).
  [[nodiscard]] Result<Response> Do(const Context& ctx, const Request& req,
                                    size_t max_body = static_cast<size_t>(-1)) const;
  // Sends the request and returns once the response headers arrived.
  [[nodiscard]] Result<StreamedResponse> Stream(const Context& ctx, const Request& req) const;

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::nanoseconds timeout_;
};

// Trust stores built so far in this process. Every TLS connection of every
// transport shares one store per set of roots, built when first needed and
// again only when a CA file changes; this count lets tests and benchmarks
// check that.
size_t TrustStoreBuilds();

// Percent-encodes one URL path segment (Go: url.PathEscape).
std::string PathEscape(std::string_view segment);
// Form-encodes one query value (Go: url.QueryEscape; space as '+').
std::string QueryEscape(std::string_view value);

}  // namespace tq::http
