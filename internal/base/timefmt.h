// Wall-clock times as they appear on the wire and in texts: RFC 3339 in its
// Go renderings, and HTTP dates. Calendar arithmetic is done by hand
// (days-from-civil), independent of timegm and of the local zone database.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tq {

// Nanosecond precision here, which limits SysTime to years 1678..2261.
using SysTime = std::chrono::system_clock::time_point;

// The unset time. Written as "0001-01-01T00:00:00Z" and read back from that
// text; it is SysTime::min(), which lies before every representable date.
SysTime ZeroTime();
bool IsZero(SysTime t);

// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string FormatRFC3339(SysTime t);
// UTC with up to nine fraction digits, trailing zeros dropped (no '.' when
// the fraction is zero).
std::string FormatRFC3339Nano(SysTime t);
// Like FormatRFC3339Nano but rendered at a fixed offset (seconds east of
// UTC); an offset of zero writes "Z".
std::string FormatRFC3339NanoAt(SysTime t, int offsetSeconds);
// "2006-01-02T15:04:05.000Z07:00": always three fraction digits; the local
// zone's offset when local, else UTC ("Z" for a zero offset).
std::string FormatRFC3339Millis(SysTime t, bool local);

// A parsed time together with the offset it was written with.
struct ZonedTime {
  SysTime time;
  int offsetSeconds = 0;  // east of UTC
};

// Go's time.Parse(time.RFC3339, s): optional fraction (any number of digits,
// nanoseconds kept), "Z" or "+hh:mm"/"-hh:mm". Errors read like Go's
// ("parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": cannot parse ...",
// "...: month out of range"). "0001-01-01T00:00:00Z" yields ZeroTime(); any
// other instant outside SysTime's range fails.
[[nodiscard]] Result<SysTime> ParseRFC3339(std::string_view s);
[[nodiscard]] Result<ZonedTime> ParseRFC3339Zoned(std::string_view s);

// IMF-fixdate "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(SysTime t);
// The three forms HTTP allows: IMF-fixdate, RFC 850
// ("Monday, 02-Jan-06 15:04:05 GMT") and asctime ("Mon Jan  2 15:04:05 2006").
[[nodiscard]] Result<SysTime> ParseHTTPDate(std::string_view s);

// Offset of the local zone at t, in seconds east of UTC.
int LocalOffsetSeconds(SysTime t);

}  // namespace tq
