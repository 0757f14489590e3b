/*
 * Converts between SysTime and RFC 3339 or HTTP date text with its own proleptic Gregorian day
 * arithmetic, not the C library's calendar. Formatting goes from toCivil, which splits nanoseconds
 * into seconds and a nonnegative fraction shifted by an offset, through civilFromSeconds to fmt.
 * Parsing matches text with RFC3339Parser or Cursor, checks ranges, and builds the instant in
 * fromCivil, the inverse of civilFromSeconds, which also guards against int64 nanosecond overflow.
 * SysTime::min() is the zero time and maps to 0001-01-01T00:00:00Z in both directions.
 */
#include "internal/base/timefmt.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "internal/base/gostyle.h"
#include "internal/base/sysio.h"

namespace tq {
namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

// Days from 1970-01-01 to y-m-d. The year is treated as starting in March, so the leap day falls
// last and each 400-year era has 146097 days. For 1970-01-01: y=1969, era 4, yoe 369, doy 306, doe
// 135080, and 4*146097+135080-719468 = 0.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  // Floor division, so negative years fall into the right era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<int64_t>(y - era * 400);
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The defaults are 0001-01-01 00:00:00, a Monday; toCivil returns them for the zero time.
struct Civil {
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
  int weekday = 1;  // 0 = Sunday
};

Civil civilFromSeconds(int64_t secs, int64_t nsec) {
  // Floor division keeps sod in 0..86399; secs=-1 gives days=-1 and sod=86399, which is 23:59:59
  // on 1969-12-31.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t sod = secs - days * 86400;
  Civil c;
  // days % 7 can be negative in C++; adding 11 keeps the sum positive. For days=0 this gives 4
  // (Thursday), and for days=-1 it gives 3 (Wednesday).
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // yoe is 0..399; the three subtractions undo the leap days counted in doe.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0) to February (11); the 153/5 step encodes the 31/30 day
  // pattern.
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the calendar year after the March-based one.
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nsec = nsec;
  return c;
}

// The broken-down time of t seen at the given offset. The zero time is Go's
// year-1 instant, whatever the offset.
Civil toCivil(SysTime t, int offset) {
  // Returns the year-1 defaults without applying the offset.
  if (IsZero(t)) return Civil{};
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / kNsPerSec;
  // C++ % truncates toward zero, so a time before 1970 gives a negative frac; borrowing a second
  // keeps it in 0..999999999. For example, ns=-1 becomes secs=-1 and frac=999999999.
  int64_t frac = ns % kNsPerSec;
  if (frac < 0) {
    frac += kNsPerSec;
    secs -= 1;
  }
  // The offset shifts to wall-clock seconds; +03:00 adds 10800.
  return civilFromSeconds(secs + offset, frac);
}

// 2000 is a leap year and 1900 is not.
bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int64_t year) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  // Expects month in 1..12; the callers check it before calling.
  return kLen[month - 1];
}

std::string formatDate(const Civil& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string formatOffset(int offset) {
  // A zero offset is written "Z", never "+00:00".
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int a = offset < 0 ? -offset : offset;
  // Leftover seconds are dropped; -19800 gives "-05:30".
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
}

// Go's zero instant, as seconds relative to the Unix epoch.
const int64_t kZeroUnixSeconds = daysFromCivil(1, 1, 1) * 86400;

// Converts a validated civil time at an offset into a SysTime.
Result<SysTime> fromCivil(std::string_view value, int64_t year, int month, int day, int hour, int minute, int second,
                          int64_t nsec, int offset) {
  // The offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Exactly 0001-01-01T00:00:00Z maps back to the zero time, so formatting and then parsing the
  // zero time round-trips.
  if (secs == kZeroUnixSeconds && nsec == 0) return ZeroTime();
  int64_t ns = 0;
  // Seconds times 10^9 overflow int64 roughly outside the years 1677 to 2262, and such times are
  // refused instead of wrapping.
  if (__builtin_mul_overflow(secs, kNsPerSec, &ns) || __builtin_add_overflow(ns, nsec, &ns) ||
      ns == std::numeric_limits<int64_t>::min())
    return Fail("parsing time " + TimeQuote(value) + ": time outside the supported range");
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns)));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads nine fraction digits at most; more are accepted and ignored.
int64_t fractionNanos(std::string_view digits) {
  int64_t ns = 0;
  // Short input is padded with zeros and only the first nine digits count: ".5" gives 500000000,
  // and ".1234567891" gives 123456789.
  for (size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return ns;
}

class RFC3339Parser {
 public:
  // value_ keeps the whole input for error messages; rest_ is the part not yet read.
  explicit RFC3339Parser(std::string_view v) : value_(v), rest_(v) {}

  // Reads fields left to right and range-checks each one as soon as it is read. A mismatch reports
  // the unread remainder and the layout element it expected.
  Result<ZonedTime> parse() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t nsec = 0;
    int offset = 0;
    if (!num(4, year)) return cannot("2006");
    if (!lit("-")) return cannot("-");
    if (!num(2, month)) return cannot("01");
    if (month < 1 || month > 12) return range("month");
    if (!lit("-")) return cannot("-");
    if (!num(2, day)) return cannot("02");
    if (day < 1 || day > 31) return range("day");
    if (!lit("T")) return cannot("T");
    if (!num(2, hour)) return cannot("15");
    if (hour > 23) return range("hour");
    if (!lit(":")) return cannot(":");
    if (!num(2, minute)) return cannot("04");
    if (minute > 59) return range("minute");
    if (!lit(":")) return cannot(":");
    if (!num(2, second)) return cannot("05");
    if (second > 59) return range("second");
    // A '.' or ',' counts as a fraction only when a digit follows. Otherwise it stays in rest_ and
    // fails as the zone.
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && isDigit(rest_[1])) {
      size_t n = 1;
      while (n < rest_.size() && isDigit(rest_[n])) ++n;
      nsec = fractionNanos(rest_.substr(1, n - 1));
      rest_.remove_prefix(n);
    }
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      int hh = 0, mm = 0;
      // The size check guarantees that rest_[3] exists, and it requires the ±hh:mm form.
      if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':') return cannot("Z07:00");
      std::string_view save = rest_;
      rest_.remove_prefix(1);
      bool ok = num(2, hh);
      // Skips the ':' only after the hours parsed; the check above already made sure it is a ':'.
      rest_.remove_prefix(ok ? 1 : 0);
      ok = ok && num(2, mm);
      if (!ok) {
        // Restores the offset text so the error quotes all of it.
        rest_ = save;
        return cannot("Z07:00");
      }
      if (hh > 24) return range("time zone offset hour");
      if (mm > 60) return range("time zone offset minute");
      // "-05:30" gives -19800.
      offset = (hh * 60 + mm) * 60 * (save[0] == '-' ? -1 : 1);
    }
    // Trailing text is reported before the month-length check.
    if (!rest_.empty()) return Fail("parsing time " + TimeQuote(value_) + ": extra text: " + TimeQuote(rest_));
    // Checks the real month length, catching dates like 2023-02-29 that passed the 1..31 check.
    if (day > daysIn(month, year)) return range("day");
    TQ_ASSIGN_OR_RETURN(SysTime t, fromCivil(value_, year, month, day, hour, minute, second, nsec, offset));
    return ZonedTime{t, offset};
  }

 private:
  // Reads exactly n digits; on failure rest_ and out are left unchanged.
  bool num(size_t n, int& out) {
    if (rest_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!isDigit(rest_[i])) return false;
      v = v * 10 + (rest_[i] - '0');
    }
    out = v;
    rest_.remove_prefix(n);
    return true;
  }
  bool lit(std::string_view l) {
    if (!rest_.starts_with(l)) return false;
    rest_.remove_prefix(l.size());
    return true;
  }
  Unexpected cannot(std::string_view elem) const {
    return Fail("parsing time " + TimeQuote(value_) + " as " + TimeQuote(kRFC3339Layout) + ": cannot parse " +
                TimeQuote(rest_) + " as " + TimeQuote(elem));
  }
  Unexpected range(std::string_view what) const {
    return Fail("parsing time " + TimeQuote(value_) + ": " + std::string(what) + " out of range");
  }

  std::string_view value_;
  std::string_view rest_;
};

// A cursor for the fixed HTTP date forms; any mismatch makes the form fail.
class Cursor {
 public:
  // ok_ is sticky: after the first mismatch every call does nothing, so a whole chain is judged
  // once with done().
  explicit Cursor(std::string_view s) : rest_(s) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && rest_.empty(); }

  Cursor& lit(std::string_view l) {
    if (ok_ && rest_.starts_with(l))
      rest_.remove_prefix(l.size());
    else
      ok_ = false;
    return *this;
  }
  // Takes up to maxDigits digits greedily and fails below minDigits; num(1, 2, d) on "2 15" reads
  // 2.
  Cursor& num(size_t minDigits, size_t maxDigits, int& out) {
    if (!ok_) return *this;
    size_t n = 0;
    int v = 0;
    while (n < maxDigits && n < rest_.size() && isDigit(rest_[n])) v = v * 10 + (rest_[n++] - '0');
    if (n < minDigits)
      ok_ = false;
    else {
      out = v;
      rest_.remove_prefix(n);
    }
    return *this;
  }
  // Matches a name (full, or its first three letters when abbrev) without
  // regard to case; stores its index.
  template <size_t N>
  Cursor& name(const std::array<std::string_view, N>& names, bool abbrev, int& out) {
    if (!ok_) return *this;
    for (size_t i = 0; i < N; ++i) {
      // With abbrev only "Mon" is compared; otherwise the full "Monday" must match. Names are
      // tried in order and the first match wins.
      std::string_view n = abbrev ? names[i].substr(0, 3) : names[i];
      // Both sides have n.size() bytes, so equalFold never indexes past b.
      if (rest_.size() >= n.size() && equalFold(rest_.substr(0, n.size()), n)) {
        out = static_cast<int>(i);
        rest_.remove_prefix(n.size());
        return *this;
      }
    }
    ok_ = false;
    return *this;
  }
  Cursor& optSpace() {
    // Accepts the space-padded day of "Jan  2".
    if (ok_ && !rest_.empty() && rest_[0] == ' ') rest_.remove_prefix(1);
    return *this;
  }

 private:
  static bool equalFold(std::string_view a, std::string_view b) {
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace

// SysTime::min() stands for the zero time, and IsZero compares against it exactly.
SysTime ZeroTime() { return SysTime::min(); }
bool IsZero(SysTime t) { return t == SysTime::min(); }

// Drops fractional seconds and always writes UTC.
std::string FormatRFC3339(SysTime t) { return formatDate(toCivil(t, 0)) + "Z"; }

std::string FormatRFC3339NanoAt(SysTime t, int offsetSeconds) {
  // The zero time is always shown in UTC, the form that fromCivil recognizes.
  if (IsZero(t)) offsetSeconds = 0;
  Civil c = toCivil(t, offsetSeconds);
  std::string out = formatDate(c);
  if (c.nsec != 0) {
    std::string frac = fmt::format("{:09d}", c.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out + formatOffset(offsetSeconds);
}

std::string FormatRFC3339Nano(SysTime t) { return FormatRFC3339NanoAt(t, 0); }

std::string FormatRFC3339Millis(SysTime t, bool local) {
  // The local offset is looked up at t itself, so each instant gets its own daylight-saving
  // offset.
  int offset = local && !IsZero(t) ? LocalOffsetSeconds(t) : 0;
  Civil c = toCivil(t, offset);
  // Always three millisecond digits, truncated: 999999999 ns gives .999.
  return fmt::format("{}.{:03d}{}", formatDate(c), c.nsec / 1'000'000, formatOffset(offset));
}

Result<ZonedTime> ParseRFC3339Zoned(std::string_view s) { return RFC3339Parser(s).parse(); }

Result<SysTime> ParseRFC3339(std::string_view s) {
  TQ_ASSIGN_OR_RETURN(ZonedTime z, ParseRFC3339Zoned(s));
  return z.time;
}

std::string FormatHTTPDate(SysTime t) {
  Civil c = toCivil(t, 0);
  // Writes three-letter day and month names, always in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[c.weekday].substr(0, 3), c.day,
                     kMonths[c.month - 1].substr(0, 3), c.year, c.hour, c.minute, c.second);
}

Result<SysTime> ParseHTTPDate(std::string_view s) {
  // The day name is checked for form only, as HTTP clients do.
  int wd = 0, day = 0, mon = 0, year = 0, hh = 0, mm = 0, ss = 0;
  // The hh:mm:ss part shared by all three forms, two digits each.
  auto clock = [&](Cursor& c) -> Cursor& { return c.num(2, 2, hh).lit(":").num(2, 2, mm).lit(":").num(2, 2, ss); };
  bool matched = false;
  {
    Cursor c(s);  // Mon, 02 Jan 2006 15:04:05 GMT
    c.name(kDays, true, wd).lit(", ").num(2, 2, day).lit(" ").name(kMonths, true, mon).lit(" ");
    c.num(4, 4, year).lit(" ");
    clock(c).lit(" GMT");
    matched = c.done();
  }
  if (!matched) {
    Cursor c(s);  // Monday, 02-Jan-06 15:04:05 GMT
    c.name(kDays, false, wd).lit(", ").num(2, 2, day).lit("-").name(kMonths, true, mon).lit("-");
    c.num(2, 2, year).lit(" ");
    clock(c).lit(" GMT");
    matched = c.done();
    // Two-digit years 69..99 become 1969..1999, and 00..68 become 2000..2068.
    if (matched) year += year >= 69 ? 1900 : 2000;
  }
  if (!matched) {
    Cursor c(s);  // Mon Jan _2 15:04:05 2006
    // asctime form: a one- or two-digit day, optionally padded with a space.
    c.name(kDays, true, wd).lit(" ").name(kMonths, true, mon).lit(" ").optSpace().num(1, 2, day);
    c.lit(" ");
    clock(c).lit(" ").num(4, 4, year);
    matched = c.done();
  }
  if (!matched) return Fail("parsing time " + TimeQuote(s) + ": not an HTTP date");
  // Range checks run only after a form matched; mon is a name index 0..11, hence +1.
  if (hh > 23 || mm > 59 || ss > 59 || day < 1 || day > daysIn(mon + 1, year))
    return Fail("parsing time " + TimeQuote(s) + ": value out of range");
  // HTTP dates carry no fraction and are in GMT, so the offset is 0.
  return fromCivil(s, year, mon + 1, day, hh, mm, ss, 0, 0);
}

int LocalOffsetSeconds(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  long offset = 0;
  // Falls back to UTC (0) when the system cannot tell the offset.
  if (!sysio::LocalTime(secs, tm, offset)) return 0;
  return static_cast<int>(offset);
}

}  // namespace tq
