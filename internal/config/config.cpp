/*
 * Loads the agent's YAML config on top of Default(), following the decoding rules and error
 * messages of the YAML library the format comes from. resolve classifies scalars the way the YAML
 * 1.2 core schema does, using parseIntLiteral and isFloatLiteral. The Decoder walks the known
 * sections field by field, ignores unknown keys and keeps the first mismatch in err. Load reads
 * the file and wraps errors with its path; two helpers check a broker URL for reserved example
 * hosts and raise a heartbeat interval that is too short.
 */
#include "internal/config/config.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "internal/base/enum_names.h"
#include "internal/base/fs.h"
#include "internal/base/url.h"

namespace tq::config {
namespace {

// What a scalar resolves to under the YAML 1.2 core schema.
enum class Kind { Null, Bool, Int, Float, Str };

// Maps each Kind to the short tag used in mismatch messages, with !!str as the fallback.
std::string_view kindTag(Kind k) {
  static constexpr std::array<std::string_view, 5> kTags = {"!!null", "!!bool", "!!int", "!!float", "!!str"};
  return EnumName(kTags, k, "!!str");
}

// 128 bits hold both the negated full uint64 magnitude and every int or uint32 bound, so the range
// checks in integer() cannot overflow.
__extension__ typedef __int128 Int128;

// Parses a YAML integer literal: optional sign, decimal, 0x, 0o or 0b,
// underscores allowed between digits.
std::optional<Int128> parseIntLiteral(std::string_view s) {
  // Underscores are stripped anywhere in the text, not only between digits, before the sign and
  // prefix are read.
  std::string t;
  for (char c : s)
    if (c != '_') t += c;
  if (t.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  // A lone "0" or a number like "07" stays decimal; "0x1F" is read in base 16, so "-0x10" gives
  // -16.
  if (t.size() > i + 1 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'o' || t[i + 1] == 'b')) {
    base = t[i + 1] == 'x' ? 16 : t[i + 1] == 'o' ? 8 : 2;
    i += 2;
  }
  // A sign or prefix with no digits after it, such as "-" or "0x", is not an integer.
  if (i >= t.size()) return std::nullopt;
  uint64_t v = 0;
  // Parsing into an unsigned type takes no sign, so "+-1" fails, and magnitudes above the uint64
  // maximum fail as well; the whole remaining text must be consumed.
  auto res = std::from_chars(t.data() + i, t.data() + t.size(), v, base);
  if (res.ec != std::errc{} || res.ptr != t.data() + t.size()) return std::nullopt;
  Int128 r = v;
  return neg ? -r : r;
}

bool isFloatLiteral(std::string_view s) {
  static constexpr std::string_view kSpecial[] = {".inf", "+.inf", "-.inf", ".Inf", "+.Inf", "-.Inf",
                                                  ".INF", "+.INF", "-.INF", ".nan", ".NaN",  ".NAN"};
  // The .inf and .nan spellings are accepted in the three letter cases listed.
  if (std::find(std::begin(kSpecial), std::end(kSpecial), s) != std::end(kSpecial)) return true;
  // The text needs at least one digit and may hold only digits, dots, exponent letters, signs and
  // underscores; strtod must then consume all of it, so "1.5" passes while "1.5x" and "e5" do not.
  if (s.empty() || s.find_first_of("0123456789") == std::string_view::npos) return false;
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
          c == '_'))
      return false;
  std::string t(s);
  char* end = nullptr;
  std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size();
}

Kind resolve(const YAML::Node& n) {
  if (n.IsNull()) return Kind::Null;
  const std::string& tag = n.Tag();
  // yaml-cpp tags every quoted scalar "!", so a quoted 123 is a string.
  if (tag == "!") return Kind::Str;  // quoted scalar
  if (tag == "tag:yaml.org,2002:str") return Kind::Str;
  if (tag == "tag:yaml.org,2002:int") return Kind::Int;
  if (tag == "tag:yaml.org,2002:float") return Kind::Float;
  if (tag == "tag:yaml.org,2002:bool") return Kind::Bool;
  // Plain scalars are resolved by their text in the order null, bool, int, float, string; integers
  // are tried first, so 10 is Int rather than Float.
  const std::string& v = n.Scalar();
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return Kind::Null;
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") return Kind::Bool;
  if (parseIntLiteral(v)) return Kind::Int;
  if (isFloatLiteral(v)) return Kind::Float;
  return Kind::Str;
}

// Decodes one document into a Config with the rules of the YAML library the
// file format comes from: null leaves a scalar or section as it is and
// clears a list; any scalar fits a string; the first mismatch fails.
class Decoder {
 public:
  // Success by default. mismatch stores only the first failure, and parse reports it after decode
  // has walked everything.
  Status err;

  void mismatch(const YAML::Node& n, std::string_view target) {
    // Once an error is stored, later mismatches are ignored, so the message names the earliest
    // problem in walk order.
    if (!err) return;
    std::string tag, value;
    if (n.IsMap())
      tag = "!!map";
    else if (n.IsSequence())
      tag = "!!seq";
    else {
      tag = kindTag(resolve(n));
      value = n.Scalar();
    }
    std::string text = fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {}", n.Mark().line + 1, tag);
    if (!value.empty()) text += fmt::format(" `{}`", value);
    text += fmt::format(" into {}", target);
    err = Fail(std::move(text));
  }

  // The section's mapping, or nothing when it is absent or null.
  std::optional<YAML::Node> section(const YAML::Node& parent, const char* key, std::string_view type) {
    YAML::Node n = parent[key];
    // A missing or null section keeps its defaults; a non-map section records a mismatch and is
    // skipped.
    if (!n.IsDefined() || n.IsNull()) return std::nullopt;
    if (!n.IsMap()) {
      mismatch(n, type);
      return std::nullopt;
    }
    return n;
  }

  void str(const YAML::Node& m, const char* key, std::string& out) {
    YAML::Node n = m[key];
    if (!n.IsDefined() || n.IsNull()) return;
    if (!n.IsScalar()) return mismatch(n, "string");
    // Any scalar kind is taken as its text, so 8080 or true fills a string field unchanged.
    out = n.Scalar();
  }

  void boolean(const YAML::Node& m, const char* key, bool& out) {
    YAML::Node n = m[key];
    if (!n.IsDefined() || n.IsNull()) return;
    if (n.IsScalar()) {
      const std::string& v = n.Scalar();
      Kind k = resolve(n);
      // YAML 1.1 words (yes/no/on/off) are still accepted for booleans.
      static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "y",  "Y", "yes",
                                                   "Yes",  "YES",  "on",   "On", "ON"};
      static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "n",   "N",  "no",
                                                    "No",    "NO",    "off",   "Off", "OFF"};
      // Quoted words resolve as Str and are matched too, so a quoted yes is true; numbers such as
      // 1 are refused.
      if (k == Kind::Bool || k == Kind::Str) {
        if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) {
          out = true;
          return;
        }
        if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) {
          out = false;
          return;
        }
      }
    }
    mismatch(n, "bool");
  }

  template <typename T>
  bool integer(const YAML::Node& n, T& out, std::string_view type) {
    if (n.IsScalar() && resolve(n) == Kind::Int) {
      auto v = parseIntLiteral(n.Scalar());
      // Out-of-range values are mismatches and are never truncated: -1 or 4294967296 fail for
      // uint32.
      if (v && *v >= std::numeric_limits<T>::min() && *v <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(*v);
        return true;
      }
    }
    mismatch(n, type);
    return false;
  }

  void integer(const YAML::Node& m, const char* key, int& out) {
    YAML::Node n = m[key];
    if (!n.IsDefined() || n.IsNull()) return;
    integer(n, out, "int");
  }

  // Durations must be duration strings; a bare number is refused.
  void duration(const YAML::Node& m, const char* key, Duration& out) {
    YAML::Node n = m[key];
    if (!n.IsDefined() || n.IsNull()) return;
    // Only scalars that resolve as strings are parsed, so a bare 30 (Int) is refused while 30s is
    // accepted; a string that does not parse is a mismatch.
    if (n.IsScalar() && resolve(n) == Kind::Str) {
      if (auto d = ParseDuration(n.Scalar())) {
        out = *d;
        return;
      }
    }
    mismatch(n, "time.Duration");
  }

  // Lists replace the default; null clears it.
  void uintList(const YAML::Node& m, const char* key, std::vector<uint32_t>& out) {
    YAML::Node n = m[key];
    // An absent key keeps the default list; only an explicit null clears it.
    if (!n.IsDefined()) return;
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) return mismatch(n, "[]uint32");
    std::vector<uint32_t> list;
    for (const auto& e : n) {
      uint32_t v = 0;
      // A null element becomes 0; a bad element records the mismatch and leaves out unchanged.
      if (!e.IsNull() && !integer(e, v, "uint32")) return;
      list.push_back(v);
    }
    out = std::move(list);
  }

  void strList(const YAML::Node& m, const char* key, std::vector<std::string>& out) {
    YAML::Node n = m[key];
    if (!n.IsDefined()) return;
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) return mismatch(n, "[]string");
    std::vector<std::string> list;
    for (const auto& e : n) {
      if (e.IsNull()) {
        // A null element becomes an empty string; a nested map or list is a mismatch.
        list.emplace_back();
      } else if (e.IsScalar()) {
        list.push_back(e.Scalar());
      } else {
        return mismatch(e, "string");
      }
    }
    out = std::move(list);
  }

  // The sections are independent: a bad one is skipped and the walk goes on, though only the first
  // mismatch is kept.
  void decode(const YAML::Node& root, Config& c) {
    if (auto s = section(root, "server", "config.ServerConfig")) {
      str(*s, "url", c.Server.URL);
      str(*s, "ca_cert", c.Server.CACert);
      str(*s, "proxy", c.Server.Proxy);
    }
    if (auto s = section(root, "agent", "config.AgentConfig")) {
      duration(*s, "heartbeat_interval", c.Agent.HeartbeatInterval);
      str(*s, "listen_address", c.Agent.ListenAddress);
      integer(*s, "listen_port", c.Agent.ListenPort);
      duration(*s, "metrics_poll_interval", c.Agent.MetricsPollInterval);
      integer(*s, "metrics_recovery_seconds", c.Agent.MetricsRecoverySeconds);
      integer(*s, "metrics_buffer_size", c.Agent.MetricsBufferSize);
    }
    if (auto s = section(root, "tq_service", "config.TQServiceConfig")) {
      str(*s, "address", c.TQService.Address);
      integer(*s, "port", c.TQService.Port);
    }
    if (auto s = section(root, "logging", "config.LogConfig")) {
      str(*s, "level", c.Logging.Level);
      str(*s, "format", c.Logging.Format);
    }
    if (auto s = section(root, "update", "config.UpdateConfig")) {
      boolean(*s, "enabled", c.Update.Enabled);
      str(*s, "channel", c.Update.Channel);
      str(*s, "source", c.Update.Source);
      str(*s, "mirror_url", c.Update.MirrorURL);
      duration(*s, "check_interval", c.Update.CheckInterval);
      str(*s, "maintenance_window", c.Update.MaintenanceWindow);
    }
    if (auto s = section(root, "sso", "config.SSOConfig")) {
      // domain_vault is read only inside a valid sso map.
      if (auto dv = section(*s, "domain_vault", "config.DomainVaultConfig")) {
        uintList(*dv, "socket_allowed_uids", c.SSO.DomainVault.SocketAllowedUIDs);
        strList(*dv, "socket_allowed_sids", c.SSO.DomainVault.SocketAllowedSIDs);
      }
    }
  }
};

Result<Config> parse(const std::string& text) {
  // Starting from the defaults keeps them for every key the file leaves out.
  Config c = Default();
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::ParserException& e) {
    return Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.msg));
  }
  // An empty or null document yields the defaults.
  if (!root.IsDefined() || root.IsNull()) return c;
  Decoder d;
  // A non-map root such as a list or a scalar fails with config.Config as the target.
  if (!root.IsMap()) {
    d.mismatch(root, "config.Config");
    return Fail(d.err.error());
  }
  // Walking the nodes can also throw yaml-cpp exceptions; they are turned into errors the same way
  // as load failures.
  try {
    d.decode(root, c);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.msg));
  }
  if (!d.err) return Fail(d.err.error());
  return c;
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

Config Default() { return Config{}; }

Result<Config> Load(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    // A missing file is not an error: the defaults are returned.
    if (Is(text.error(), ErrNotExist)) return Default();
    return Fail(Wrap(text.error(), "reading config file " + path));
  }
  auto c = parse(*text);
  if (!c) return Fail(Wrap(c.error(), "parsing config file " + path));
  return c;
}

bool IsPlaceholderBrokerURL(std::string_view raw) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = raw.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return true;
  std::string_view trimmed = raw.substr(b, raw.find_last_not_of(kSpace) - b + 1);
  // The host of a URL with an authority, else the text itself.
  auto u = ParseURL(trimmed);
  // When parsing fails or finds no host, the trimmed text itself is checked, so a bare name is
  // matched too.
  std::string h = u && !u->host.empty() ? u->host : std::string(trimmed);
  if (!h.empty() && h.back() == '.') h.pop_back();
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view d : {"example.com", "example.org", "example.net"})
    if (h == d || endsWith(h, "." + std::string(d))) return true;
  return h == "example" || endsWith(h, ".example");
}

// Raises a positive interval below kMinHeartbeatInterval to that floor and returns the value that
// was given; zero, negative and already long enough intervals are left alone and give nullopt.
std::optional<Duration> FloorHeartbeatInterval(Config& c) {
  Duration given = c.Agent.HeartbeatInterval;
  if (given <= Duration(0) || given >= kMinHeartbeatInterval) return std::nullopt;
  c.Agent.HeartbeatInterval = kMinHeartbeatInterval;
  return given;
}

}  // namespace tq::config
