/*
 * Checks Ed25519 signatures against a release key fixed at build time. The static_assert rejects a
 * malformed base64 key at compile time. Key() decodes it once into a function-local static, which
 * PublicKey, PublicKeyBase64 and Verify share. VerifyAlgorithm picks the check by name, and Verify
 * passes the compiled-in key to VerifyWithKey.
 */
#include "internal/binsig/binsig.h"

#include "internal/crypto/crypto.h"

namespace tq::binsig {

namespace {
constexpr std::string_view kPublicKeyB64 = TQ_RELEASE_PUBLIC_KEY_B64;
static_assert(crypto::IsEd25519PublicKeyBase64(kPublicKeyB64),
              "TQ_RELEASE_PUBLIC_KEY must be the standard base64 of a 32-byte Ed25519 key");

const crypto::Ed25519PublicKeySetting& Key() {
  static const crypto::Ed25519PublicKeySetting k(kPublicKeyB64);
  return k;
}
}  // namespace

const std::string& PublicKeyBase64() { return Key().Base64(); }
const std::string& PublicKey() { return Key().Raw(); }

Status VerifyWithKey(std::string_view public_key, std::string_view message, std::string_view signature) {
  auto sig = crypto::Base64Decode(signature);
  if (!sig) return Fail(ErrInvalidBase64);
  // The width check runs before Ed25519Verify, so a 48-byte key fails as a verification failure
  // and not as a base64 error. An empty signature decodes without error and also ends here as a
  // verification failure.
  if (public_key.size() != crypto::kEd25519PublicKeySize || !crypto::Ed25519Verify(public_key, message, *sig)) {
    return Fail(ErrVerificationFailed);
  }
  return Ok();
}

Status Verify(std::string_view message, std::string_view signature) {
  return VerifyWithKey(PublicKey(), message, signature);
}

Status VerifyAlgorithm(std::string_view alg, std::string_view message, std::string_view signature) {
  if (alg == kAlgEd25519) return Verify(message, signature);
  if (alg == kAlgGost) return Fail(ErrAlgorithmNotImplemented);
  return Fail(ErrUnknownAlgorithm);
}

}  // namespace tq::binsig
