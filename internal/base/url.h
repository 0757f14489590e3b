// URLs as Go's net/url reads them: one parser for every place that takes a
// URL from configuration or an operator, so they all accept and reject the
// same texts with the same messages.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tq {

struct URL {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // what follows "scheme:" when no "/" does
  std::string userinfo;  // before the last "@" of the authority
  std::string host;      // without IPv6 brackets
  std::string port;      // digits, or empty
  std::string path;      // still escaped
  std::string rawQuery;
  std::string fragment;
};

// Go's url.Parse, far enough to reject what it rejects: control characters,
// a missing scheme, a bad host or port, bad percent escapes. Errors read as
// Go's: `parse "http://x:y": invalid port ":y" after host`.
[[nodiscard]] Result<URL> ParseURL(std::string_view raw);

// host:port to dial for a URL, with the scheme's default port (80 for http,
// else 443) and IPv6 hosts bracketed; "" when it does not parse or names no
// host.
std::string DialAddress(std::string_view url);

}  // namespace tq
