/*
 * Two one-shot reachability checks: a TCP dial that is closed at once, and a GET whose status code
 * is returned with the body closed unread.
 */
#include "cmd/tq-agent/probes.h"

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/net.h"

namespace tq::cli {

bool tcpReachable(const std::string& host, int port, std::chrono::nanoseconds timeout) {
  auto conn = TcpConn::Dial(Context::Background(), host, port, timeout);
  if (!conn) return false;
  conn->Close();
  return true;
}

Result<int> probeGET(const std::shared_ptr<http::Transport>& transport, const std::string& url,
                     std::chrono::nanoseconds timeout) {
  // The context deadline and the client limit both use `timeout`; cancel runs right after Stream
  // returns, so the deadline covers only receiving the headers.
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  http::Client client(transport, timeout);
  http::Request req;
  req.method = "GET";
  req.url = url;
  auto resp = client.Stream(ctx, req);
  cancel();
  if (!resp) return Fail(resp.error());
  int status = resp->status;
  // The body is closed without being read; only the status code is the probe's result.
  if (resp->body) resp->body->Close();
  return status;
}

}  // namespace tq::cli
