// Helpers shared by the transports; not part of the seam.
#pragma once

#include <string>
#include <string_view>

namespace tq::http::detail {

// The first non-empty of two environment variables (upper case first).
std::string GetEnvAny(const char* upper, const char* lower);
// Go's url.Error operation: "Get", "Post", ...
std::string OpName(std::string_view method);
// NO_PROXY as curl reads it: "*" for every host, else names (or addresses)
// that match themselves and their subdomains, without regard to case; a
// leading dot, brackets and ports are ignored.
bool NoProxyMatches(std::string_view list, std::string_view host);

}  // namespace tq::http::detail
