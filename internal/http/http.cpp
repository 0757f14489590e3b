// Portable parts of the HTTP seam: header lookup and Go-compatible escaping.
#include "internal/http/http.h"

#include "internal/http/common.h"

#include "internal/base/text.h"

#include <cctype>
#include <cstdlib>
#include <utility>

namespace tq::http {

// Returns a copy of the first header whose name matches ignoring ASCII case, so of duplicates the
// earliest wins and an empty list yields nullopt; each byte goes through unsigned char because
// tolower on a negative char is undefined.
std::optional<std::string> FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(h.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return h.value;
  }
  return std::nullopt;
}

Client::Client(std::shared_ptr<Transport> transport, std::chrono::nanoseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

// With no max_body argument the default is the largest size_t, so no body is too long.
Result<Response> Client::Do(const Context& ctx, const Request& req, size_t max_body) const {
  return transport_->Do(ctx, req, timeout_, max_body);
}

Result<StreamedResponse> Client::Stream(const Context& ctx, const Request& req) const {
  return transport_->Stream(ctx, req, timeout_);
}

namespace detail {

// The upper-case name is tried first; a variable set to an empty string counts as unset, so
// GetEnvAny("X", "x") with X empty falls through to x, and with neither set the result is empty.
std::string GetEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Keeps the first character and lower-cases the rest: "GET" becomes "Get".
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// When no comma is left the entry runs to the end and start passes size, ending the loop; an empty
// list or ",," yields empty entries that are skipped. For list " Example.com:8080" and host
// "api.example.com", trimming, port removal and lower-casing give "example.com", which matches as
// a parent domain.
bool NoProxyMatches(std::string_view list, std::string_view host) {
  const std::string h = ToLower(host);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view e = list.substr(start, comma - start);
    start = comma + 1;
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    if (e == "*") return true;
    if (e.starts_with('[')) {
      e = e.substr(1, e.find(']') == std::string_view::npos ? e.size() - 1 : e.find(']') - 1);
    } else if (e.find(':') == e.rfind(':') && e.find(':') != std::string_view::npos) {
      e = e.substr(0, e.find(':'));  // one colon: a port
    }
    if (e.starts_with('.')) e.remove_prefix(1);
    if (e.ends_with('.')) e.remove_suffix(1);
    if (e.empty()) continue;
    std::string entry = ToLower(e);
    if (h == entry) return true;
    // A suffix counts only at a label boundary: "api.example.com" matches "example.com",
    // "notexample.com" does not.
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace detail

namespace {

enum class Mode { kPathSegment, kQueryComponent };

// The same choice as Go's net/url shouldEscape for these two modes.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // Of these reserved characters a path segment escapes only / ; , and ?, keeping $&+:=@,
      // while a query value escapes all ten.
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

// Each byte, UTF-8 included, stays as is or becomes %XX from its high and low nibble in upper-case
// hex, so 0xC3 gives %C3; only query mode turns a space into '+'.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view segment) { return Escape(segment, Mode::kPathSegment); }
std::string QueryEscape(std::string_view value) { return Escape(value, Mode::kQueryComponent); }

}  // namespace tq::http
