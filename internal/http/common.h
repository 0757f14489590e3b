// Helpers shared by the transports; not part of the seam.
#pragma once

#include <string>
#include <string_view>

namespace tq::http::detail {

// The first non-empty of two environment variables (upper case first).
std::string GetEnvAny(const char* upper, const char* lower);
// Go's url.Error operation: "Get", "Post", ...
std::string OpName(std::string_view method);

}  // namespace tq::http::detail
