/*
 * Converts between AgentPolicies and JSON policy maps. agentPoliciesFromMap starts from the struct
 * defaults and overrides only the keys it can read. Booleans are accepted as JSON booleans or the
 * exact strings "true"/"false", the period comes through intField and is clamped, and the log
 * level must be one of four lowercase names. toMap writes the same keys back. mapsEqual compares
 * maps by a text form, so values of different JSON types that print alike count as equal.
 */
#include "internal/agent/policies.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tq::agent {

// Writes exactly the keys agentPoliciesFromMap reads, so parsing the result reproduces every field
// except `applied`, which is not written and is set by parsing.
JsonMap AgentPolicies::toMap() const {
  JsonMap m = JsonMap::object();
  m["metrics_enabled"] = metricsEnabled;
  m["stream_metrics_enabled"] = streamMetricsEnabled;
  m["heartbeat_interval_sec"] = heartbeatIntervalSec;
  m["log_level"] = logLevel;
  m["allow_stop_session"] = allowStopSession;
  m["allow_logoff"] = allowLogoff;
  m["allow_diagnostics"] = allowDiagnostics;
  m["allow_service_restart"] = allowServiceRestart;
  return m;
}

namespace {

// Leaves `out` untouched when the key is absent or holds anything else, so "yes", 1 or null keep
// the default already in `out`.
void boolField(const JsonMap& m, const char* key, bool& out) {
  auto it = m.find(key);
  if (it == m.end()) return;
  if (it->is_boolean()) {
    out = it->get<bool>();
  } else if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "true")
      out = true;
    else if (s == "false")
      out = false;
  }
}

// Go's %v of a JSON value decoded into an interface: floats without a
// fractional part print as integers, everything else in its natural form.
std::string textForm(const JsonMap& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Integers print as plain digits, so 45 and 45.0 (below) both give "45".
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Integral floats below 1e21 print without a fraction: 45.0 gives "45". Any other float, such
    // as 45.5, takes fmt's default form.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
    return fmt::format("{}", d);
  }
  // Null, arrays and objects compare by their JSON text. Strings are compared unquoted, so the
  // string "45" matches the number 45.
  return v.dump();
}

}  // namespace

// Returns none for a non-object map, a missing key, or a value that is not a number or a parsable
// string.
std::optional<int64_t> intField(const JsonMap& m, std::string_view key) {
  if (!m.is_object()) return std::nullopt;
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::nullopt;
  const JsonMap& v = *it;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Unsigned values above the int64 maximum saturate to that maximum.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // Truncation toward zero: 45.9 gives 45, -7.9 gives -7. The ±9.2e18 bounds lie inside the
    // int64 range, so the cast below is always defined.
    double d = std::trunc(v.get<double>());
    // Out-of-range values saturate instead of overflowing.
    if (!(d > -9.2e18)) return std::numeric_limits<int64_t>::min();
    if (!(d < 9.2e18)) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    bool neg = false;
    // Only one sign character is consumed. A second sign leaves no digits, and the function
    // returns none.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    size_t start = i;
    int64_t n = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      int d = s[i] - '0';
      // Stops before n*10+d would pass the int64 maximum. Unlike the numeric branches, an
      // over-long digit string gives none, so the caller keeps its default.
      if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;  // out of range
      n = n * 10 + d;
    }
    // No digits, as in "abc", gives none. " -7x" reads -7 because trailing text is ignored.
    if (i == start) return std::nullopt;
    return neg ? -n : n;
  }
  return std::nullopt;
}

AgentPolicies agentPoliciesFromMap(const JsonMap& m) {
  AgentPolicies p;
  p.applied = true;
  // A non-object map still yields defaults marked applied.
  if (!m.is_object()) return p;
  boolField(m, "metrics_enabled", p.metricsEnabled);
  boolField(m, "stream_metrics_enabled", p.streamMetricsEnabled);
  if (auto n = intField(m, "heartbeat_interval_sec")) {
    // Worked values: 5 becomes 10, 1000 becomes 300, and 1e300 saturates and then becomes 300.
    p.heartbeatIntervalSec = std::clamp(*n, kMinHeartbeatIntervalSec, kMaxHeartbeatIntervalSec);
  }
  if (auto it = m.find("log_level"); it != m.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    // The comparison is case-sensitive, so "WARN" keeps "info".
    if (s == "debug" || s == "info" || s == "warn" || s == "error") p.logLevel = s;
  }
  boolField(m, "allow_stop_session", p.allowStopSession);
  boolField(m, "allow_logoff", p.allowLogoff);
  boolField(m, "allow_diagnostics", p.allowDiagnostics);
  boolField(m, "allow_service_restart", p.allowServiceRestart);
  return p;
}

// Objects match when they have the same size and every key of `a` is found in `b` with an equal
// text form. Key order is ignored.
bool mapsEqual(const JsonMap& a, const JsonMap& b) {
  if (!a.is_object() || !b.is_object()) return textForm(a) == textForm(b);
  if (a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto jt = b.find(it.key());
    if (jt == b.end()) return false;
    if (textForm(it.value()) != textForm(*jt)) return false;
  }
  return true;
}

}  // namespace tq::agent
