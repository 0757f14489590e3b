// Small text helpers shared by the file readers and the console tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tq {

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// s with ASCII letters in lower case; other bytes unchanged.
std::string ToLower(std::string_view s);

// s padded with spaces to `width` characters, counting UTF-8 characters, not
// bytes, so Cyrillic labels line up; longer text is left as it is.
std::string PadRight(std::string_view s, size_t width);

// The most bytes of outside input that a log attribute or an error text
// quotes; a peer must not be able to write megabyte lines into our logs.
inline constexpr size_t kMaxQuotedText = 512;

// s when it fits in `max` bytes; otherwise its first `max` bytes (not
// splitting a UTF-8 character) followed by "...[cut, N bytes in all]".
std::string ClipText(std::string_view s, size_t max = kMaxQuotedText);

}  // namespace tq
