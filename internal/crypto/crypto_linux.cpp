// The primitives on OpenSSL's libcrypto.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "internal/crypto/crypto.h"

namespace tq::crypto {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on every early return.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

// The context is created and set to SHA-256 at construction, so Update can be called at once and
// Final ends the digest.
Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::string Sha256Hasher::Final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n receives the digest length, 32 bytes for SHA-256, which sets the size of the returned
  // string.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

Result<std::string> Ed25519KeyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return Fail("ed25519: bad seed length " + std::to_string(seed.size()));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!key) return Fail("ed25519: invalid seed");
  std::string pub(kEd25519PublicKeySize, '\0');
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1)
    return Fail("ed25519: deriving public key failed");
  // Seed followed by the derived public key, the 64-byte layout that Ed25519Sign expects.
  return std::string(seed) + pub;
}

Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize)
    return Fail("ed25519: bad private key length " + std::to_string(private_key.size()));
  // Only the first 32 bytes (the seed) are passed to OpenSSL, which derives the public half
  // itself; the trailing 32 bytes of the argument are not read.
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(private_key.data()), kEd25519SeedSize));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so no digest is given, and the signature comes from the one-shot
  // EVP_DigestSign over the whole message.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return Fail("ed25519: invalid private key");
  std::string sig(kEd25519SignatureSize, '\0');
  size_t n = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return Fail("ed25519: signing failed");
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Wrong sizes return false before any OpenSSL call is made.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only a result of exactly 1 counts as valid; a mismatch and an internal error both give false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // For n == 0, RAND_bytes is skipped and an empty string is returned.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Fail("reading secure random bytes failed");
  return out;
}

// OPENSSL_INIT_NO_ATEXIT stops the library from registering its cleanup handler at exit.
void KeepStateUntilExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

void Cleanse(void* data, size_t n) {
  // A null pointer or a zero length is a no-op.
  if (data != nullptr && n > 0) OPENSSL_cleanse(data, n);
}

}  // namespace tq::crypto
