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

}  // namespace tq
