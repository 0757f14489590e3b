// Durations (config.yaml, broker policies) and times (RFC 3339 members of
// wire records, HTTP Date and Retry-After headers).
#include "fuzz/fuzz_check.h"
#include "internal/base/gostyle.h"
#include "internal/base/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tq::fuzz::AsText(data, size);

  if (auto d = tq::ParseDuration(text)) {
    auto back = tq::ParseDuration(tq::FormatDuration(*d));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *d);
  }
  if (auto t = tq::ParseRFC3339(text)) {
    auto back = tq::ParseRFC3339(tq::FormatRFC3339Nano(*t));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *t);
  }
  if (auto z = tq::ParseRFC3339Zoned(text)) {
    auto back = tq::ParseRFC3339Zoned(tq::FormatRFC3339NanoAt(z->time, z->offsetSeconds));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->time == z->time);
    FUZZ_CHECK(back->offsetSeconds == z->offsetSeconds);
  }
  if (auto t = tq::ParseHTTPDate(text)) {
    // The header form has whole seconds only.
    FUZZ_CHECK(std::chrono::floor<std::chrono::seconds>(*t) == *t);
    auto back = tq::ParseHTTPDate(tq::FormatHTTPDate(*t));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *t);
  }
  return 0;
}
