// Cryptographic primitives behind one narrow seam (OpenSSL libcrypto on Linux).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tq::crypto {

std::string Base64Encode(std::string_view data);     // standard, padded
std::string Base64URLEncode(std::string_view data);  // URL alphabet, unpadded (JWT)
// Standard alphabet with padding; fails on any other character or bad padding.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);
// URL alphabet; accepts the text with or without padding.
[[nodiscard]] Result<std::string> Base64URLDecode(std::string_view text);

std::string HexEncode(std::string_view data);  // lower case

// SHA-256 of a whole buffer (raw 32 bytes) and an incremental form.
std::string Sha256(std::string_view data);
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  std::string Final();  // raw 32 bytes
 private:
  void* ctx_;
};

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by public key
inline constexpr size_t kEd25519SignatureSize = 64;

// 64-byte private key (seed || public key) from a 32-byte seed.
[[nodiscard]] Result<std::string> Ed25519KeyFromSeed(std::string_view seed);
// Pure Ed25519 (no pre-hash, no context) with a 64-byte private key.
[[nodiscard]] Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);
// False for a wrong signature and for keys or signatures of the wrong size.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

// An Ed25519 public key compiled in as a build setting (standard base64 of
// the 32 raw bytes), decoded once. A malformed setting leaves the raw key
// empty, which verifies nothing.
class Ed25519PublicKeySetting {
 public:
  explicit Ed25519PublicKeySetting(std::string_view base64)
      : base64_(base64), raw_(Base64Decode(base64).value_or(std::string())) {}
  const std::string& Base64() const { return base64_; }
  const std::string& Raw() const { return raw_; }

 private:
  std::string base64_;
  std::string raw_;
};
// The shape of such a setting, for a static_assert on the build value.
constexpr bool IsEd25519PublicKeyBase64(std::string_view base64) { return base64.size() == 44 && base64.back() == '='; }

// Bytes from the system's cryptographically secure source.
[[nodiscard]] Result<std::string> RandomBytes(size_t n);

// Overwrites the memory with zeros in a way the compiler cannot drop.
// Called first thing in main. The library otherwise frees its global and
// per-thread state from an exit handler, and a thread still ending as main
// returns then loses its per-thread state; the OS reclaims it all instead.
void KeepStateUntilExit();

void Cleanse(void* data, size_t n);
inline void Cleanse(std::string& s) { Cleanse(s.data(), s.size()); }

}  // namespace tq::crypto
