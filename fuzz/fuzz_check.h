// Invariant checks inside fuzz targets: a failed check is a finding, so it
// aborts like a sanitizer report would.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace tq::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Splits the input at its first NUL byte: the fuzzer finds the separator on
// its own, and the corpus files spell it out.
inline std::string_view NextField(std::string_view& rest) {
  size_t cut = rest.find('\0');
  std::string_view field = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  return field;
}

}  // namespace tq::fuzz
