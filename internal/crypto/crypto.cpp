/*
 * Implements Base64 and hex in plain code: one encoder and one decoder serve both the standard and
 * the URL alphabets, and one-shot SHA-256 is built on the incremental hasher. The public wrappers
 * differ only in alphabet and padding. The standard form always pads and requires padded input,
 * while the URL form writes no padding and accepts input with or without it.
 */
#include "internal/crypto/crypto.h"

#include <memory>

namespace tq::crypto {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// For example "f" (byte 102) gives v = 102<<16; v>>18 = 25 gives 'Z', (v>>12)&63 = 32 gives 'g',
// and padding adds "==".
std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // rest is 0, 1 or 2; one leftover byte yields two characters and two yield three, before any
  // padding.
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> decode(std::string_view text, const char* alphabet, bool padding_required) {
  int table[256];
  std::fill(std::begin(table), std::end(table), -1);
  // The table maps each alphabet character to its index; every other byte, '=' included, stays -1
  // and is rejected in the loop.
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  size_t len = text.size();
  size_t pads = 0;
  while (len > 0 && text[len - 1] == '=' && pads < 2) --len, ++pads;
  // The standard form needs a total length that is a multiple of 4. The URL form needs that only
  // when padding is present, so unpadded text of any valid length passes.
  if (padding_required ? (text.size() % 4 != 0) : (pads > 0 && text.size() % 4 != 0))
    return Fail("illegal base64 data: bad length");
  // A single leftover character carries 6 bits, too few for a byte.
  if (len % 4 == 1) return Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < len; ++k) {
    int v = table[static_cast<unsigned char>(text[k])];
    if (v < 0) return Fail("illegal base64 data at input byte " + std::to_string(k));
    // For "Zh": 25 then 33 gives acc = 1633 and 12 bits; one byte, 1633>>4 = 102, is output, and
    // the 4 leftover bits are 1633&15 = 1, so the padding-bits check fails.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero in a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail("illegal base64 data: non-zero padding bits");
  return out;
}

}  // namespace

// The four wrappers fix the alphabet and the padding rule for encode and decode.
std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return encode(data, kURL, false); }
Result<std::string> Base64Decode(std::string_view text) { return decode(text, kStd, true); }
Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURL, false); }

// Each byte becomes two lower-case digits, high nibble first; 0xfb gives "fb".
std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Sha256(std::string_view data) {
  Sha256Hasher h;
  h.Update(data);
  return h.Final();
}

}  // namespace tq::crypto
