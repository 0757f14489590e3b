/*
 * Tests the RFC 3339 and HTTP date readers and writers against fixed instants: parse-format round
 * trips, exact Go-style error texts, the local offset taken from TZ, and the three HTTP date
 * spellings. Instants are compared as nanoseconds since the Unix epoch, so each expected value can
 * be checked without the formatter under test.
 */
#include "internal/base/timefmt.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "tests/support/env.h"

namespace tq {
namespace {

using namespace std::chrono;

// Builds a SysTime from a count of nanoseconds since the epoch; negative counts give instants
// before 1970.
SysTime unixNanos(int64_t ns) { return SysTime(duration_cast<SysTime::duration>(nanoseconds(ns))); }

TEST(TimeFmt, RFC3339RoundTrips) {
  struct Case {
    const char* in;
    int64_t unixNs;
    const char* seconds;  // FormatRFC3339
    const char* nano;     // FormatRFC3339Nano
  };
  // Each input must land on the given instant, whatever offset it was written with. For example,
  // "10:34:05.5-04:30" plus 4h30m is 15:04:05.5 UTC, and "22:04:05+07:00" minus 7h is 15:04:05
  // UTC. The 1969 case checks that whole-second output rounds down: 0.5s before the epoch prints
  // 23:59:59, not 00:00:00.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245'000000000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.123456789Z", 1136214245'123456789, "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.100Z", 1136214245'100000000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.1Z"},
      {"2006-01-02T15:04:05.000000001Z", 1136214245'000000001, "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.000000001Z"},
      {"2006-01-02T22:04:05+07:00", 1136214245'000000000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T10:34:05.5-04:30", 1136214245'500000000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05.1234567891Z", 1136214245'123456789, "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.123456789Z"},  // digits past nanoseconds dropped
      {"1970-01-01T00:00:00Z", 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", -500000000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {"2024-02-29T23:59:59Z", 1709251199'000000000, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"1700-03-01T00:00:00Z", -8515238400'000000000, "1700-03-01T00:00:00Z", "1700-03-01T00:00:00Z"},
      {"2261-12-31T23:59:59Z", 9214646399'000000000, "2261-12-31T23:59:59Z", "2261-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(*t, unixNanos(c.unixNs)) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.seconds) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano) << c.in;
    // Reading the nano text back must give the same instant, so it loses nothing beyond the digits
    // already dropped at parse.
    EXPECT_EQ(ParseRFC3339(c.nano).value(), *t) << c.in;
  }

  // Go's zero time is the unset time, both ways.
  EXPECT_EQ(FormatRFC3339(ZeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(ZeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Millis(ZeroTime(), false), "0001-01-01T00:00:00.000Z");
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(IsZero(*zero));
  // The same instant written at +03:00 is still the unset time, so IsZero depends on the instant,
  // not on how it was written.
  EXPECT_TRUE(IsZero(ParseRFC3339("0001-01-01T03:00:00+03:00").value()));
  // The epoch is a real time, distinct from the unset time.
  EXPECT_FALSE(IsZero(unixNanos(0)));

  auto zoned = ParseRFC3339Zoned("2006-01-02T10:34:05.5-04:30");
  ASSERT_TRUE(zoned);
  // -04:30 is -(16200 + 1800) = -16200 seconds? No: 4*3600 + 30*60 = 16200, so the offset kept is
  // -16200, and writing at that offset reproduces the input text.
  EXPECT_EQ(zoned->offsetSeconds, -(4 * 3600 + 30 * 60));
  EXPECT_EQ(FormatRFC3339NanoAt(zoned->time, zoned->offsetSeconds), "2006-01-02T10:34:05.5-04:30");
}

TEST(TimeFmt, RFC3339Errors) {
  struct Case {
    const char* in;
    const char* err;
  };
  // Syntax errors quote the layout and the text left over where matching stopped; range errors
  // quote only the input. 9999 is past SysTime's range, and 0001-01-01 is accepted only at the
  // exact zero instant.
  const Case cases[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"9999-12-31T23:59:59Z", R"(parsing time "9999-12-31T23:59:59Z": time outside the supported range)"},
      {"0001-01-01T00:00:01Z", R"(parsing time "0001-01-01T00:00:01Z": time outside the supported range)"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().message(), c.err);
  }
}

TEST(TimeFmt, MillisUsesLocalOffset) {
  SysTime t = ParseRFC3339("2026-12-15T04:31:16.123456Z").value();
  EXPECT_EQ(FormatRFC3339Millis(t, false), "2026-12-15T04:31:16.123Z");
  EXPECT_EQ(FormatRFC3339Millis(unixNanos(0), false), "1970-01-01T00:00:00.000Z");

  // TZ is saved so it can be restored after the test, or unset if it was absent.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // The zone reload after each change makes the new TZ take effect. In this POSIX zone, 04:31:16
  // UTC plus 3h30m gives 08:01:16.
  testsupport::SetEnv("TZ", "XYZ-03:30");  // POSIX sign: 3h30m east of UTC
  testsupport::ReloadTimeZone();
  EXPECT_EQ(FormatRFC3339Millis(t, true), "2026-12-15T08:01:16.123+03:30");
  // A zone with zero offset is written as "Z", the same as the non-local form.
  testsupport::SetEnv("TZ", "UTC0");
  testsupport::ReloadTimeZone();
  EXPECT_EQ(FormatRFC3339Millis(t, true), "2026-12-15T04:31:16.123Z");
  // Restores the original zone, so later tests see it unchanged.
  if (old)
    testsupport::SetEnv("TZ", saved);
  else
    testsupport::UnsetEnv("TZ");
  testsupport::ReloadTimeZone();
}

TEST(TimeFmt, HTTPDates) {
  const SysTime want = ParseRFC3339("1994-11-06T08:49:37Z").value();
  EXPECT_EQ(FormatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(ParseRFC3339("2026-01-01T00:00:00Z").value()), "Thu, 01 Jan 2026 00:00:00 GMT");
  // Four spellings of the same instant: IMF-fixdate, RFC 850, and asctime with a space-padded or
  // an unpadded day.
  for (const char* in : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                         "Sun Nov 6 08:49:37 1994"}) {
    auto t = ParseHTTPDate(in);
    ASSERT_TRUE(t) << in << ": " << t.error().message();
    EXPECT_EQ(*t, want) << in;
  }
  // Two-digit years: 69..99 are the 1900s, 00..68 the 2000s.
  EXPECT_EQ(FormatRFC3339(ParseHTTPDate("Monday, 01-Jan-68 00:00:00 GMT").value()), "2068-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(ParseHTTPDate("Wednesday, 01-Jan-69 00:00:00 GMT").value()), "1969-01-01T00:00:00Z");

  // These are rejected: a zone other than GMT, a missing zone, a one-digit day in IMF-fixdate, 31
  // February, hour 25, trailing text, and an RFC 3339 text.
  for (const char* in :
       {"", "garbage", "Sun, 06 Nov 1994 08:49:37 PST", "Sun, 06 Nov 1994 08:49:37", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT extra",
        "1994-11-06T08:49:37Z"}) {
    EXPECT_FALSE(ParseHTTPDate(in)) << in;
  }
  EXPECT_EQ(ParseHTTPDate("garbage").error().message(), R"(parsing time "garbage": not an HTTP date)");
}

}  // namespace
}  // namespace tq
