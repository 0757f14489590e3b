/*
 * Parses version strings into numeric core components and pre-release text, orders them, and
 * applies the update gates built on that order. releaseParts is the only parser: it trims, drops
 * one leading "v" then one "V", and validates then discards build metadata. compareVersions
 * compares two parses and defers to comparePre for pre-release tails. IsUpgrade calls
 * compareVersions twice. UpdatePolicy::withinWindow does not use versions; it works on minutes of
 * the UTC day.
 */
#include "internal/updater/version.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace tq::updater {
namespace {

struct Parsed {
  std::vector<int64_t> core;
  std::string_view pre;  // empty when absent
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

// Always returns at least one piece: "" gives [""] and "1..0" gives ["1", "", "0"], so callers
// must reject empty pieces themselves.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// With leadingZeroRule, used for pre-release, "01" is refused while "0" and "0a" pass; build
// metadata passes false, so "001" is accepted there.
bool validIdentifiers(std::string_view s, bool leadingZeroRule) {
  for (std::string_view id : split(s, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
      if (!ok) return false;
    }
    if (leadingZeroRule && allDigits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// releaseParts: core numbers and the pre-release text; nullopt when invalid.
std::optional<Parsed> releaseParts(std::string_view v) {
  v = TrimSpace(v);
  // At most one "v" and then one "V" are removed, so "vV1.2.3" parses but "vv1.0.0" fails in the
  // core.
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  // Build metadata starts at the first '+'; it is validated and then discarded, so it never
  // affects order.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    if (!validIdentifiers(v.substr(plus + 1), false)) return std::nullopt;
    v = v.substr(0, plus);
  }
  Parsed p;
  // Pre-release starts at the first '-' left after the '+' cut; later dashes stay in it, as in
  // "a-b".
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    p.pre = v.substr(dash + 1);
    if (!validIdentifiers(p.pre, true)) return std::nullopt;
    v = v.substr(0, dash);
  }
  for (std::string_view part : split(v, '.')) {
    if (!allDigits(part)) return std::nullopt;
    int64_t n = 0;
    // from_chars refuses values beyond int64, such as twenty nines, so core components compare
    // without overflow.
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    p.core.push_back(n);
  }
  return p;
}

int cmp(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Example: "beta.2" against "beta.11": "beta" is equal, then both are numeric with lengths 1 and
// 2, so the result is -1.
int comparePre(std::string_view a, std::string_view b) {
  auto as = split(a, '.');
  auto bs = split(b, '.');
  size_t n = std::min(as.size(), bs.size());
  for (size_t i = 0; i < n; ++i) {
    if (as[i] == bs[i]) continue;
    bool an = allDigits(as[i]), bn = allDigits(bs[i]);
    if (an && bn) {
      // No leading zeros here, so length then text gives numeric order at any size.
      if (as[i].size() != bs[i].size()) return cmp(as[i].size(), bs[i].size());
      return cmp(as[i], bs[i]);
    }
    // A numeric identifier ranks below an alphanumeric one, so "0" < "alpha".
    if (an) return -1;
    if (bn) return 1;
    return cmp(as[i], bs[i]);
  }
  // When every shared identifier is equal, the longer list is higher: "alpha" < "alpha.1".
  return cmp(as.size(), bs.size());
}

}  // namespace

VersionOrder compareVersions(std::string_view a, std::string_view b) {
  auto pa = releaseParts(a);
  auto pb = releaseParts(b);
  if (!pa || !pb) return {0, false};
  size_t n = std::max(pa->core.size(), pb->core.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa->core.size() ? pa->core[i] : 0;
    int64_t y = i < pb->core.size() ? pb->core[i] : 0;
    if (x != y) return {cmp(x, y), true};
  }
  if (pa->pre == pb->pre) return {0, true};
  if (pa->pre.empty()) return {1, true};
  if (pb->pre.empty()) return {-1, true};
  return {comparePre(pa->pre, pb->pre), true};
}

// Target must be strictly newer than current. A minimum that is blank after trimming is ignored;
// otherwise current must be at least the minimum, and an invalid minimum refuses. The reason
// quotes minVersion untrimmed.
UpgradeDecision IsUpgrade(std::string_view current, std::string_view target, std::string_view minVersion) {
  VersionOrder up = compareVersions(target, current);
  if (!up.ok || up.order <= 0) return {false, "target/current version is invalid or target is not newer"};
  if (!TrimSpace(minVersion).empty()) {
    VersionOrder compat = compareVersions(current, minVersion);
    if (!compat.ok || compat.order < 0)
      return {false, fmt::format("current version {} is incompatible with min_version {}", current, minVersion)};
  }
  return {true, {}};
}

bool UpdatePolicy::allowed() const { return Mode == "manual" || Mode == "managed"; }

// Example: start -60 normalises to 1380; duration 120 gives end 60, and since end < start the
// window wraps: minute 1439 and minute 59 are inside, minute 60 is not.
bool UpdatePolicy::withinWindow(std::chrono::system_clock::time_point now) const {
  if (Mode == "manual") return true;
  if (Mode != "managed") return false;
  if (WindowDurationMin <= 0) return false;
  if (WindowDurationMin >= 1440) return true;
  int64_t start = WindowStartUTC % 1440;
  if (start < 0) start += 1440;
  int64_t end = (start + WindowDurationMin) % 1440;
  // system_clock counts UTC; floor keeps times before 1970 on the right minute.
  auto sinceMidnight = now - std::chrono::floor<std::chrono::days>(now);
  int64_t m = std::chrono::duration_cast<std::chrono::minutes>(sinceMidnight).count();
  if (end < start) return m >= start || m < end;
  return start <= m && m < end;
}

}  // namespace tq::updater
