/*
 * Byte-level string helpers. PadRight and ClipText treat UTF-8 continuation bytes (10xxxxxx) as
 * part of the character before them, so they count and cut whole characters.
 */
#include "internal/base/text.h"

namespace tq {

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string PadRight(std::string_view s, size_t width) {
  size_t chars = 0;
  // Counts only bytes that start a character: "да" is 4 bytes but counts as 2.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string ClipText(std::string_view s, size_t max) {
  // Text exactly `max` bytes long is returned whole, with no marker.
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  // Back off to the start of a character so the cut never leaves half of one.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  std::string out(s.substr(0, n));
  out += "...[cut, " + std::to_string(s.size()) + " bytes in all]";
  return out;
}

}  // namespace tq
