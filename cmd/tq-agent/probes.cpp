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

std::optional<std::string> urlParseError(std::string_view raw) {
  auto fail = [&](std::string_view why) { return fmt::format("parse \"{}\": {}", raw, why); };
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  if (!raw.empty() && raw.front() == ':') return fail("missing protocol scheme");
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (i + 2 >= raw.size() || !hex(raw[i + 1]) || !hex(raw[i + 2])) {
      std::string_view bad = raw.substr(i, std::min<size_t>(3, raw.size() - i));
      return fail(fmt::format("invalid URL escape \"{}\"", bad));
    }
  }
  if (size_t p = raw.find("://"); p != std::string_view::npos) {
    std::string_view rest = raw.substr(p + 3);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (!host.empty() && host.front() == '[' && host.find(']') == std::string_view::npos) {
      return fail("missing ']' in host");
    }
  }
  return std::nullopt;
}

Result<int> probeGET(const std::shared_ptr<http::Transport>& transport, const std::string& url,
                     std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  http::Client client(transport, timeout);
  http::Request req;
  req.method = "GET";
  req.url = url;
  auto resp = client.Stream(ctx, req);
  cancel();
  if (!resp) return Fail(resp.error());
  int status = resp->status;
  if (resp->body) resp->body->Close();
  return status;
}

}  // namespace tq::cli
