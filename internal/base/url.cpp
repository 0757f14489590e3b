/*
 * Reads a URL the way Go's net/url does, splitting it in a fixed order: control characters,
 * fragment, scheme, query, then opaque data or authority, then path. Host, port and every percent
 * escape are checked on the way. ParseURL prefixes any error with the quoted input, and
 * DialAddress builds host:port from its result.
 */
#include "internal/base/url.h"

#include <fmt/format.h>

#include "internal/base/gostyle.h"

namespace tq {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters Go's url package accepts unescaped in a host name.
bool hostCharOK(unsigned char c) {
  // Bytes of 0x80 and above pass as they are, without checking them as UTF-8.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

Status checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Each '%' needs two hex digits after it. A "%4" at the end fails here, and substr clamps the
    // quoted text to "%4".
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
    }
    i += 2;
  }
  return Ok();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool digitsOnly(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// host[:port] of an authority (userinfo already split off).
Status parseHost(std::string_view host, URL& u) {
  // The part inside brackets is taken without checking its characters or escapes. After ']' there
  // may be nothing, or ':' followed by digits.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!port.empty() && (port[0] != ':' || !digitsOnly(port.substr(1)))) {
      return Fail("invalid port " + Quote(port) + " after host");
    }
    u.host = std::string(host.substr(1, close - 1));
    if (!port.empty()) u.port = std::string(port.substr(1));
    return Ok();
  }
  // The last colon splits off the port; the digits after it may be empty.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!digitsOnly(port.substr(1))) return Fail("invalid port " + Quote(port) + " after host");
    u.port = std::string(port.substr(1));
    host = host.substr(0, colon);
  }
  TQ_TRY(checkEscapes(host));
  for (unsigned char c : host) {
    // '%' is skipped here because checkEscapes has already checked each escape.
    if (c != '%' && !hostCharOK(c)) {
      return Fail("invalid character " + Quote(std::string(1, static_cast<char>(c))) + " in host name");
    }
  }
  u.host = std::string(host);
  return Ok();
}

Result<URL> parse(std::string_view s) {
  // This check covers the fragment too, so it runs before anything is split.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  URL u;
  // Only the first '#' counts, so any '?' after it belongs to the fragment.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (s.empty()) return u;
  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = lower(s.substr(0, i));
      rest = s.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t end = authority.find('/');
    std::string_view path = end == std::string_view::npos ? std::string_view() : authority.substr(end);
    authority = authority.substr(0, end);
    // Splitting at the last '@' lets the userinfo itself contain '@'. Userinfo is not checked
    // further.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    TQ_TRY(parseHost(authority, u));
    rest = path;
  }
  TQ_TRY(checkEscapes(rest));
  u.path = std::string(rest);
  return u;
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  auto u = parse(raw);
  if (!u) return Fail(fmt::format("parse {}: {}", Quote(raw), u.error().message()));
  return u;
}

std::string DialAddress(std::string_view url) {
  auto u = ParseURL(url);
  if (!u || u->host.empty()) return "";
  // The default port is 80 only when the scheme is exactly "http" (it is already lower-cased). Any
  // other scheme gets 443.
  std::string port = !u->port.empty() ? u->port : u->scheme == "http" ? "80" : "443";
  // A host that still contains ':' is an IPv6 address and is bracketed again, as in
  // "[fd00::1]:443".
  if (u->host.find(':') != std::string::npos) return "[" + u->host + "]:" + port;
  return u->host + ":" + port;
}

}  // namespace tq
