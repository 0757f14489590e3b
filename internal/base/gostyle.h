// Go-style renderings shared by every message text: %q quoting and the
// duration notation ("1m0s", "250ms") used in logs, errors and config.yaml.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace tq {

using Duration = std::chrono::nanoseconds;

// A double-quoted, escaped rendering of s (Go's %q / strconv.Quote):
// \" \\ \a \b \f \n \r \t \v, other control bytes and invalid UTF-8 bytes
// as \xHH, non-printable runes as \uHHHH or \UHHHHHHHH; printable Unicode
// stays as is.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Decodes the UTF-8 sequence at s[i]: the rune and its width, or -1 and
// width 1 for an invalid byte (overlong forms, surrogates, > U+10FFFF).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);
// Go's unicode.IsPrint, without tracking unassigned code points.
bool IsPrintRune(int32_t r);

// Go's time.Duration.String(): "0s", "1.5µs", "250ms", "59.9s", "1m0s",
// "1h30m0s", "-5s".
std::string FormatDuration(Duration d);

// Go's time.ParseDuration: "[-+]?([0-9]*(\.[0-9]*)?[a-z]+)+" with units ns,
// us, µs, ms, s, m, h. "0" alone is zero; any other bare number fails with
// `time: missing unit in duration "30"`.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

// The cruder quoting of Go's time package, used in its error texts: every
// byte outside printable ASCII becomes \xHH.
std::string TimeQuote(std::string_view s);

}  // namespace tq
