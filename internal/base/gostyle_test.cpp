/*
 * Table tests that hold FormatDuration, ParseDuration and Quote to exact expected strings,
 * covering the int64 extremes, full error texts and invalid UTF-8. The ParseDuration test also
 * feeds FormatDuration's output back in and checks that each rendering parses to the value it came
 * from.
 */
#include "internal/base/gostyle.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tq {
namespace {

using namespace std::chrono_literals;

TEST(GoStyle, FormatDuration) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Covers each unit branch and the dropping of trailing fraction zeros (1010ms gives "1.01s"). It
  // also covers zero seconds and minutes kept once a larger unit appears ("1m0s"), and both int64
  // limits, where the minimum must be negated without overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {1500ns, "1.5µs"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1010ms, "1.01s"},
      {3300ms, "3.3s"},
      {30s, "30s"},
      {59900ms, "59.9s"},
      {1min, "1m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {90min, "1h30m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-5s, "-5s"},
      {-1ns, "-1ns"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(GoStyle, ParseDuration) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Includes fractions with more digits than the accumulator can hold, both spellings of the micro
  // sign, and the int64 limits reached either in one unit or summed across several groups.
  const Case ok[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1.5h", 90min},
      {"1h30m", 90min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"9223372036s854ms775us807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
      {"-2562047h47m16.854775808s", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }

  struct Bad {
    const char* in;
    const char* err;
  };
  // Errors are matched as whole texts. Bare numbers other than "0" give "missing unit", a bad
  // suffix gives "unknown unit", and everything else, including totals one past the int64 range,
  // gives "invalid". The "\xff" "ff" literal is split so the hex escape stops after two digits.
  const Bad bad[] = {
      {"", R"(time: invalid duration "")"},
      {"30", R"(time: missing unit in duration "30")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.err);
  }
  // Every rendering parses back to the same value.
  for (Duration d : std::initializer_list<Duration>{1500ns, 59900ms, 90min + 1ns, -5s,
                                                    Duration(std::numeric_limits<int64_t>::min())})
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d);
}

TEST(GoStyle, Quote) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\x04 and \x7f", R"("\x04 and \x7f")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xc3", R"("\xc3")"},                   // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // surrogate half
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong '/'
      {"\u263a Привет", "\"\u263a Привет\""},  // printable Unicode kept
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u200b\ufeff\u2028", R"("\u200b\ufeff\u2028")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  // An embedded NUL needs an explicit length, since a C string literal would end at it; it quotes
  // as \x00.
  EXPECT_EQ(Quote(std::string_view("a\0b", 3)), R"("a\x00b")");
}

}  // namespace
}  // namespace tq
