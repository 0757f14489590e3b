// A small HTTP/1.1 client over plain TCP, for the local service's loopback
// API: no TLS and no proxy, so none of the general transport's machinery
// runs on every heartbeat. Idle connections are kept for a few seconds and
// reused for GET and HEAD only, which can be sent again safely when a reused
// connection turns out to be closed.
#include <charconv>

#include <fmt/format.h>

#include "internal/http/exchange.h"

namespace tq::http {
namespace {

class PlainTransport final : public detail::ConnTransport {
 public:
  Result<detail::Route> Plan(const URL& u) override {
    if (u.scheme != "http") return Fail(fmt::format("unsupported protocol scheme {:?}", u.scheme));
    bool ipv6 = u.host.find(':') != std::string::npos;
    detail::Route r;
    r.key = (ipv6 ? "[" + u.host + "]" : u.host) + ":" + (u.port.empty() ? "80" : u.port);
    r.target = u.path.empty() ? "/" : u.path;
    if (!u.rawQuery.empty()) r.target += "?" + u.rawQuery;
    return r;
  }
  Result<std::unique_ptr<detail::Wire>> Dial(const Context& ctx, const URL& u, const detail::Route&,
                                             std::optional<detail::Clock::time_point> deadline) override {
    int port = 80;
    if (!u.port.empty()) std::from_chars(u.port.data(), u.port.data() + u.port.size(), port);
    std::chrono::nanoseconds timeout{};
    if (deadline) timeout = std::max(*deadline - detail::Clock::now(), std::chrono::nanoseconds(1));
    TQ_ASSIGN_OR_RETURN(TcpConn tcp, TcpConn::Dial(ctx, u.host, port, timeout));
    return detail::NewTcpWire(std::move(tcp));
  }
  bool Reuses(const Request& req) const override {
    return (req.method.empty() || req.method == "GET" || req.method == "HEAD") && req.body.empty();
  }
};

}  // namespace

std::shared_ptr<Transport> Transport::NewPlain() { return std::make_shared<PlainTransport>(); }

}  // namespace tq::http
