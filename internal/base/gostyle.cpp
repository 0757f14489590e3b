/*
 * Reimplements Go's text renderings in C++: UTF-8 decoding, the printable-rune test, %q quoting,
 * the time package's cruder quoting, and Duration formatting and parsing. AppendQuoted copies runs
 * of plain ASCII directly and sends every other byte through DecodeRune and IsPrintRune, which
 * decide whether the sequence is copied or escaped. FormatDuration builds its text back to front
 * with the fmtFrac and fmtInt helpers and reverses it once at the end. ParseDuration adds up
 * unsigned nanoseconds against a 2^63 limit, so the most negative value still fits before the sign
 * is applied.
 */
#include "internal/base/gostyle.h"

#include <cstdint>
#include <iterator>

namespace tq {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Decodes one UTF-8 sequence at s[i]. Returns the rune and its width, or
// -1 with width 1 for an invalid byte (overlong forms, surrogates and values
// above U+10FFFF are invalid, as in Go).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // Precondition: i < s.size(), because s[i] is read without a check.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Returns the six payload bits of the k-th continuation byte. It returns -1 when the input ends
  // first or the byte is not of the form 10xxxxxx.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80, so
  // they fall to the final invalid return.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    // Example: E4 B8 80 gives (0x4 << 12) | (0x38 << 6) | 0x00 = 0x4E00, width 3.
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // A three-byte form below 0x800 is overlong, and 0xD800–0xDFFF are UTF-16 surrogate halves.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // Lead byte F4 can still start a value above 0x10FFFF (F4 90 80 80 gives 0x110000), and this
    // range check rejects it.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  // Stray continuation bytes (0x80–0xBF), 0xC0, 0xC1 and 0xF5–0xFF all end up here.
  return {-1, 1};
}

// Runes Go's unicode.IsPrint rejects: controls, format characters, spaces
// other than U+0020, line/paragraph separators, private use and
// noncharacters. Unassigned code points in general are not tracked.
bool IsPrintRune(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  // Closed ranges are checked by a linear scan. 0x20 lies in no range, so a plain space counts as
  // printable.
  static constexpr Range kNonPrint[] = {
      {0x0000, 0x001F},    {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
      {0x061C, 0x061C},    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD},  {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE, U+xFFFF of every plane
  for (const auto& rg : kNonPrint)
    if (r >= rg.lo && r <= rg.hi) return false;
  return true;
}

namespace {

// Appends the low digits*4 bits of v as lowercase hex, most significant digit first and
// zero-padded; for example, v=0x7 with digits=2 gives "07".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

// Works byte by byte with no UTF-8 decoding. Bytes >= 0x80 and controls below space become \xHH,
// and only quote and backslash get a backslash. DEL (0x7F) is copied unchanged.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      appendHex(out, c, 2);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes the fraction of v with prec digits, dropping trailing zeros, and
// returns v without those digits (Go's fmtFrac). Digits are prepended.
uint64_t fmtFrac(std::string& rev, uint64_t v, int prec) {
  // print turns on at the first non-zero digit seen from the right, so trailing zeros of the
  // fraction are dropped, and no point is written when every digit is zero. Example: v=1500 with
  // prec=3 appends "5" then "." and returns 1, which reads ".5" after reversal.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void fmtInt(std::string& rev, uint64_t v) {
  // Zero needs its own branch because the loop below would write no digit at all.
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // Fast path: a run of bytes that need no escaping is copied with a single append.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {  // plain ASCII run
      size_t j = i + 1;
      while (j < s.size()) {
        auto c = static_cast<unsigned char>(s[j]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    // Only reached for bytes that are not plain printable ASCII, so r may still be an ASCII
    // control, a quote or a backslash.
    auto [r, width] = DecodeRune(s, i);
    // An invalid byte is escaped on its own and the scan resumes at the next byte, so the rest of
    // a broken sequence is judged separately. A lone "\xc3" gives \xc3.
    if (r < 0) {
      out += "\\x";
      appendHex(out, b, 2);
      i += width;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      // Printable runes are copied as their original UTF-8 bytes, not re-encoded.
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            appendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += width;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room is reserved for the two quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string FormatDuration(Duration d) {
  // Built back to front, as Go does, then reversed.
  std::string rev;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negation is done in unsigned two's-complement arithmetic, so the most negative int64 (-2^63)
  // becomes 2^63 without overflow; n itself is never negated.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  // Below one second, the unit depends on the size, and prec is how many low digits become the
  // fraction. For 2,200,000 ns the ms branch runs: fmtFrac with prec 6 writes ".2" and returns 2,
  // so the result is "2.2ms".
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    // Zero returns early because the ns branch would otherwise produce "0ns".
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      rev = "sn";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      rev = "s\xB5\xC2";  // "µs" reversed byte-wise
    } else {
      prec = 6;
      rev = "sm";
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev = "s";
    // From one second up, the nine low digits are the fraction of a second, followed by whole
    // seconds mod 60, minutes mod 60 and then the remaining hours. Minutes and hours appear only
    // when non-zero, but once they appear the lower fields stay, so 60 s gives "1m0s".
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        fmtInt(rev, u);
      }
    }
  }
  // The sign is added last to rev so that it comes first after the reversal.
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  // Every generic failure quotes the whole original input, sign included, not just the unread
  // remainder.
  auto invalid = [&] { return Fail("time: invalid duration " + TimeQuote(orig)); };
  // Magnitudes are added up unsigned to 2^63, one past INT64_MAX, so "-9223372036854775808ns"
  // fits; a positive total is capped at the end.
  constexpr uint64_t kLimit = 1ULL << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0", with or without a sign, may leave out the unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    // Each pass of the loop reads one number-and-unit group, and a group must start with a digit
    // or a point.
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part.
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before the multiplication, so v * 10 cannot wrap.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i != 0;
    s.remove_prefix(i);
    // Fraction: precision stops accumulating on overflow instead of failing.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Once overflowed, the remaining fraction digits are consumed but ignored. scale counts
        // only the digits kept in f, so f / scale stays the value of the fraction.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    // A lone "." has neither integer nor fraction digits and is invalid, while "5." and ".5" each
    // have one kind.
    if (!pre && !post) return invalid();
    size_t k = 0;
    // The unit is every character up to the next digit or point. So "1d" yields the unit "d", and
    // "10.5s4m" splits into "10.5s" and "4m".
    for (; k < s.size() && !(s[k] == '.' || isDigit(s[k])); ++k) {
    }
    // Reached when the digits run to the end of the string, as in "30".
    if (k == 0) return Fail("time: missing unit in duration " + TimeQuote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
      unit = 1'000;
    else if (u == "ms")
      unit = 1'000'000;
    else if (u == "s")
      unit = 1'000'000'000ULL;
    else if (u == "m")
      unit = 60ULL * 1'000'000'000ULL;
    else if (u == "h")
      unit = 3600ULL * 1'000'000'000ULL;
    else
      return Fail("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    // Example "1.5h": v=1 becomes 3,600,000,000,000. The fraction f=5 with scale 10 adds 5 *
    // 360,000,000,000 = 1,800,000,000,000, for a total of 5,400,000,000,000 ns, which is 90
    // minutes.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // Double precision keeps fractions of hours nanosecond-accurate.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negation is again done unsigned. d may be exactly 2^63 here, and that becomes INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  // A positive total must stay below 2^63.
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace tq
