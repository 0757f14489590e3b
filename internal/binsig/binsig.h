// Release signatures: the offline check that a release descriptor was signed
// with the release signing key compiled into the program.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tq::binsig {

inline const Error ErrInvalidBase64 = Error::Sentinel("binsig: signature is not valid base64");
inline const Error ErrVerificationFailed = Error::Sentinel("binsig: signature verification failed");
inline const Error ErrUnknownAlgorithm = Error::Sentinel("binsig: unknown signature algorithm");
inline const Error ErrAlgorithmNotImplemented = Error::Sentinel("binsig: signature algorithm not implemented");

inline constexpr std::string_view kAlgEd25519 = "ed25519";
inline constexpr std::string_view kAlgGost = "gost-34.10-2012";

// The compiled-in release signing key: raw 32 bytes, and as standard base64.
const std::string& PublicKey();
const std::string& PublicKeyBase64();

// Pure Ed25519 check of `message` against `signature` (standard base64,
// padded) with the release signing key.
[[nodiscard]] Status Verify(std::string_view message, std::string_view signature);
// The same check against an explicit 32-byte public key.
[[nodiscard]] Status VerifyWithKey(std::string_view public_key, std::string_view message, std::string_view signature);
// Dispatch on the signature algorithm: ed25519 is checked, the reserved GOST
// algorithm is refused as not implemented, anything else as unknown.
[[nodiscard]] Status VerifyAlgorithm(std::string_view alg, std::string_view message, std::string_view signature);

}  // namespace tq::binsig
