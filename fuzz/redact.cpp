// Secret masking over arbitrary text: the streamed, pre-checked and plain
// forms agree, the output grows by at most one marker per masked span, and
// masking the output again changes nothing where the rules allow it. (They
// do not everywhere: rule 3 drops the blanks around its separator and a key
// block becomes one marker, which can join two runs into a new URL-password
// match on the second pass, e.g. `a://u:p.token :x"@h`.)
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/diag/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tq::fuzz::AsText(data, size);
  tq::diag::Redactor plain;
  std::string want = plain.RedactPlain(text);
  FUZZ_CHECK(want.size() <= text.size() + 12 * static_cast<size_t>(plain.count()));

  tq::diag::Redactor whole;
  FUZZ_CHECK(whole.Redact(text) == want);
  FUZZ_CHECK(whole.count() == plain.count());

  // Read sizes taken from the input itself, so the fuzzer moves the seams.
  tq::diag::Redactor streamed;
  std::string got;
  size_t at = 0, step = 0;
  auto st = streamed.RedactStream(
      [&](char* buf, size_t cap) -> tq::Result<size_t> {
        size_t n = std::min<size_t>({cap, text.size() - at, size_t{1} + (size ? data[step++ % size] * 97u : 0u)});
        std::memcpy(buf, text.data() + at, n);
        at += n;
        return n;
      },
      [&](std::string_view piece) -> tq::Status {
        got += piece;
        return tq::Ok();
      });
  FUZZ_CHECK(st.has_value());
  FUZZ_CHECK(got == want);
  FUZZ_CHECK(streamed.count() == plain.count());

  if (text.find_first_of(" \t\n\r\f") == std::string_view::npos) {
    tq::diag::Redactor again;
    FUZZ_CHECK(again.Redact(want) == want);
  }
  return 0;
}
