/*
 * Table tests for version ordering, upgrade decisions and the policy gates. Each compareVersions
 * case is also run with the operands swapped to check that the order flips sign. The precedence
 * chain is compared over every pair, and invalid strings must fail on either side with order 0.
 * The window table fixes one day and covers a window that wraps midnight, a plain window, a
 * negative start, a start past 1440, empty and full durations, and modes other than managed.
 */
#include "internal/updater/version.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tq::updater {
namespace {

using namespace std::chrono;

// Covers v prefixes, whitespace, zero padding, leading zeros in the core, ignored build metadata,
// pre-release precedence, and numeric pre-release identifiers longer than 64 bits, which compare
// by length.
TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"v1.2.3", "1.2.3", 0},
      {"vV1.2.3", "1.2.3", 0},
      {" 1.2.3 ", "1.2.3", 0},
      {"1.2", "1.2.0", 0},
      {"1", "1.0.0.0", 0},
      {"1.2.3.4", "1.2.3", 1},
      {"1.10.0", "1.9.0", 1},
      {"01.0.0", "1.0.0", 0},
      {"1.0.0+build.5", "1.0.0+build.9", 0},
      {"1.0.0-rc.1+b", "1.0.0-rc.1", 0},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"2.0.0-alpha", "1.9.9", 1},
      {"1.0.0-0", "1.0.0-alpha", -1},  // numeric identifiers sort first
      {"1.0.0-a-b", "1.0.0-a", 1},
      {"1.0.0-99999999999999999999999", "1.0.0-100", 1},  // numeric order beyond 64 bits
      {"9223372036854775807", "9223372036854775806", 1},
  };
  for (const Case& c : cases) {
    VersionOrder r = compareVersions(c.a, c.b);
    EXPECT_TRUE(r.ok) << c.a << " vs " << c.b;
    EXPECT_EQ(r.order, c.order) << c.a << " vs " << c.b;
    // Swapping the operands must negate the order.
    VersionOrder back = compareVersions(c.b, c.a);
    EXPECT_EQ(back.order, -c.order) << c.b << " vs " << c.a;
  }
}

TEST(CompareVersions, SemverPrecedenceChain) {
  const std::vector<std::string> chain = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  // Every pair, not just neighbours: the order must be total and consistent.
  for (size_t i = 0; i < chain.size(); ++i)
    for (size_t j = 0; j < chain.size(); ++j) {
      VersionOrder r = compareVersions(chain[i], chain[j]);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.order, i < j ? -1 : (i > j ? 1 : 0)) << chain[i] << " vs " << chain[j];
    }
}

// "1.0.0-01" breaks the leading-zero rule, "99999999999999999999" overflows int64, and "vv1.0.0"
// keeps a "v" after stripping.
TEST(CompareVersions, InvalidVersions) {
  for (const char* bad :
       {"1..0", "1.0.0-", "1.0.0+", "1.0.0-rc..1", "1.0.0-rc_1", "abc", "", "   ", "1.0.0-01", "1.0.0+a..b",
        "1.0.0+a_b", ".1", "1.", "1.-0", "-1.0", "1.0x", "99999999999999999999", "vv1.0.0"}) {
    VersionOrder r = compareVersions(bad, "1.0.0");
    EXPECT_FALSE(r.ok) << "'" << bad << "'";
    EXPECT_EQ(r.order, 0) << bad;
    EXPECT_FALSE(compareVersions("1.0.0", bad).ok) << bad;
  }
  // Leading zeros are fine in build metadata and in the core.
  EXPECT_TRUE(compareVersions("1.0.0+001", "1.0.0").ok);
  // "0a" is not all digits, so the leading-zero rule does not apply to it.
  EXPECT_TRUE(compareVersions("1.0.0-0a", "1.0.0").ok);
}

TEST(IsUpgrade, Decisions) {
  const std::string notNewer = "target/current version is invalid or target is not newer";
  struct Case {
    const char* current;
    const char* target;
    const char* min;
    bool allowed;
    std::string reason;
  };
  // " 1.0.1 " is trimmed for the comparison but quoted untrimmed in the reason; "   " counts as no
  // minimum; "bogus" refuses.
  const Case cases[] = {
      {"1.0.0", "1.1.0", "", true, ""},
      {"1.0.0", "1.0.0", "", false, notNewer},
      {"1.1.0", "1.0.0", "", false, notNewer},
      {"1.0.0", "1.0.1-rc.1", "", true, ""},
      {"1.0.0", "abc", "", false, notNewer},
      {"dev", "1.1.0", "", false, notNewer},
      {"1.0.0", "1.1.0", "1.0.1", false, "current version 1.0.0 is incompatible with min_version 1.0.1"},
      {"1.0.0", "1.1.0", " 1.0.1 ", false, "current version 1.0.0 is incompatible with min_version  1.0.1 "},
      {"1.0.0", "1.1.0", "bogus", false, "current version 1.0.0 is incompatible with min_version bogus"},
      {"1.0.0", "1.1.0", "   ", true, ""},
      {"1.0.0", "1.1.0", "1.0.0", true, ""},
      {"1.0.0", "1.1.0", "0.9", true, ""},
  };
  for (const Case& c : cases) {
    UpgradeDecision d = IsUpgrade(c.current, c.target, c.min);
    EXPECT_EQ(d.allowed, c.allowed) << c.current << " -> " << c.target << " min '" << c.min << "'";
    EXPECT_EQ(d.reason, c.reason);
  }
}

// Only the time of day matters to withinWindow, so the day is fixed.
system_clock::time_point utc(int hour, int minute, int second = 0) {
  return sys_days{year{2024} / 3 / 15} + hours{hour} + minutes{minute} + seconds{second};
}

TEST(UpdatePolicy, ModeAllowed) {
  EXPECT_TRUE(UpdatePolicy{.Mode = "manual"}.allowed());
  EXPECT_TRUE(UpdatePolicy{.Mode = "managed"}.allowed());
  EXPECT_FALSE(UpdatePolicy{.Mode = "disabled"}.allowed());
  EXPECT_FALSE(UpdatePolicy{.Mode = ""}.allowed());
  // Mode is matched case-sensitively.
  EXPECT_FALSE(UpdatePolicy{.Mode = "Managed"}.allowed());
}

TEST(UpdatePolicy, WindowTable) {
  struct Case {
    UpdatePolicy p;
    system_clock::time_point now;
    bool inside;
  };
  // wrap is 23:00 to 01:00 (1380 + 120 wraps to end 60); plain is 02:00 to 03:00; negative
  // normalises -60 to 1380 and so behaves like wrap.
  const UpdatePolicy wrap{.Mode = "managed", .WindowStartUTC = 1380, .WindowDurationMin = 120};
  const UpdatePolicy plain{.Mode = "managed", .WindowStartUTC = 120, .WindowDurationMin = 60};
  const UpdatePolicy negative{.Mode = "managed", .WindowStartUTC = -60, .WindowDurationMin = 120};
  // Seconds are dropped, so 00:59:59 is minute 59 and still inside wrap. A start of 1500 becomes
  // 60, a window from 01:00 to 01:30 that contains 01:10. Durations of 1440 or more are always
  // inside.
  const Case cases[] = {
      {wrap, utc(23, 0), true},
      {wrap, utc(0, 59, 59), true},
      {wrap, utc(1, 0), false},
      {wrap, utc(22, 59, 59), false},
      {plain, utc(2, 0), true},
      {plain, utc(2, 59, 59), true},
      {plain, utc(3, 0), false},
      {plain, utc(1, 59), false},
      {negative, utc(23, 0), true},
      {negative, utc(0, 59), true},
      {negative, utc(1, 0), false},
      {negative, utc(22, 59), false},
      {{.Mode = "managed", .WindowStartUTC = 1500, .WindowDurationMin = 30}, utc(1, 10), true},  // start mod 1440
      {{.Mode = "managed", .WindowStartUTC = 0, .WindowDurationMin = 0}, utc(0, 0), false},
      {{.Mode = "managed", .WindowStartUTC = 0, .WindowDurationMin = -5}, utc(0, 0), false},
      {{.Mode = "managed", .WindowStartUTC = 600, .WindowDurationMin = 1440}, utc(3, 0), true},
      {{.Mode = "managed", .WindowStartUTC = 600, .WindowDurationMin = 5000}, utc(9, 59), true},
      {{.Mode = "manual", .WindowStartUTC = 0, .WindowDurationMin = 0}, utc(12, 0), true},
      {{.Mode = "disabled", .WindowStartUTC = 0, .WindowDurationMin = 1440}, utc(12, 0), false},
      {{.Mode = "", .WindowStartUTC = 0, .WindowDurationMin = 1440}, utc(12, 0), false},
  };
  int i = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.p.withinWindow(c.now), c.inside) << "case " << i;
    ++i;
  }
}

}  // namespace
}  // namespace tq::updater
