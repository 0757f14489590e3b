// The primitives on Windows: SHA-256 and random bytes from CNG (BCrypt),
// Ed25519 from libgcrypt (CNG has no Ed25519).
#include <windows.h>
// (after windows.h)
#include <bcrypt.h>
#include <gcrypt.h>

#include <mutex>

#include "internal/crypto/crypto.h"

namespace tq::crypto {
namespace {

// Per-hasher state behind the opaque ctx_ pointer; once any BCrypt call fails, ok stays false,
// later Update calls do nothing and Final returns an empty string.
struct HashState {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
};

// The static lambda runs once per process, so a failure to open the provider is kept too: every
// later hasher then starts with ok false.
BCRYPT_ALG_HANDLE sha256Provider() {
  // Opened once and kept: the provider is thread-safe and costly to open.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE{nullptr};
    return h;
  }();
  return alg;
}

void initGcrypt() {
  static std::once_flag once;
  // call_once lets concurrent first callers of the Ed25519 functions share a single libgcrypt
  // setup; each of those functions calls this before any gcry call.
  std::call_once(once, [] {
    // The version check is the call that initializes libgcrypt, so it must come before the
    // controls below.
    gcry_check_version(nullptr);
    // Keys live in ordinary memory (as with OpenSSL) and are wiped by the callers.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    // Marks setup as done; it stays the last control so the secure-memory setting above is applied
    // first.
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// Owns one s-expression so every early return releases it; copying is deleted so no two owners
// release the same pointer.
struct Sexp {
  gcry_sexp_t s = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(s); }
};

// The named element of `sexp` as raw bytes, left-padded to `width` (an MPI
// loses leading zero bytes).
std::string element(gcry_sexp_t sexp, const char* name, size_t width) {
  Sexp token;
  token.s = gcry_sexp_find_token(sexp, name, 0);
  if (token.s == nullptr) return {};
  size_t n = 0;
  // Index 1 is the value that follows the name token in the found list.
  void* buf = gcry_sexp_nth_buffer(token.s, 1, &n);
  if (buf == nullptr) return {};
  std::string out(static_cast<const char*>(buf), n);
  gcry_free(buf);
  // A value longer than width is a failure (empty string); a shorter one is padded, e.g. a 31-byte
  // r with width 32 gets one leading zero byte.
  if (out.size() > width) return {};
  return std::string(width - out.size(), '\0') + out;
}

}  // namespace

Sha256Hasher::Sha256Hasher() : ctx_(new HashState) {
  auto* st = static_cast<HashState*>(ctx_);
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  // A constructor cannot return an error, so a failure is recorded in ok and surfaces as an empty
  // Final.
  st->ok = alg != nullptr && BCryptCreateHash(alg, &st->hash, nullptr, 0, nullptr, 0, 0) >= 0;
}

Sha256Hasher::~Sha256Hasher() {
  auto* st = static_cast<HashState*>(ctx_);
  // hash stays null when BCryptCreateHash failed, so there is nothing to destroy then.
  if (st->hash != nullptr) BCryptDestroyHash(st->hash);
  delete st;
}

void Sha256Hasher::Update(std::string_view data) {
  auto* st = static_cast<HashState*>(ctx_);
  while (st->ok && !data.empty()) {
    // BCryptHashData takes a ULONG length, so input goes in pieces of at most 2^30 bytes: a 3 *
    // 2^30-byte view takes three calls.
    ULONG chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(data.size());
    st->ok = BCryptHashData(st->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0) >= 0;
    data.remove_prefix(chunk);
  }
}

// CNG failing to hash is a broken system, not an input problem: the empty
// result never matches a digest it is compared with.
std::string Sha256Hasher::Final() {
  auto* st = static_cast<HashState*>(ctx_);
  std::string md(32, '\0');
  if (!st->ok || BCryptFinishHash(st->hash, reinterpret_cast<PUCHAR>(md.data()), 32, 0) < 0) return {};
  // A finished CNG hash cannot take more data, so ok is cleared and a second Final returns an
  // empty string.
  st->ok = false;
  return md;
}

Result<std::string> Ed25519KeyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return Fail("ed25519: bad seed length " + std::to_string(seed.size()));
  initGcrypt();
  Sexp key;
  // The seed becomes the eddsa private value d; libgcrypt derives the public point from it below.
  if (gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                      static_cast<int>(seed.size()), seed.data()) != 0)
    return Fail("ed25519: invalid seed");
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, key.s, nullptr) != 0) return Fail("ed25519: invalid seed");
  // "q@eddsa" asks for the public point in its EdDSA encoding; the last argument requests a copy,
  // which is released below.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  gcry_ctx_release(ctx);
  if (q == nullptr) return Fail("ed25519: deriving public key failed");
  unsigned int bits = 0;
  const void* raw = gcry_mpi_get_opaque(q, &bits);
  // An opaque MPI reports its length in bits, rounded up to bytes: 256 bits give 32 bytes.
  std::string pub = raw != nullptr ? std::string(static_cast<const char*>(raw), (bits + 7) / 8) : std::string();
  gcry_mpi_release(q);
  if (pub.size() != kEd25519PublicKeySize) return Fail("ed25519: deriving public key failed");
  // The private key is the seed followed by the public key; Ed25519Sign reads only the first
  // kEd25519SeedSize bytes back as d.
  return std::string(seed) + pub;
}

Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize)
    return Fail("ed25519: bad private key length " + std::to_string(private_key.size()));
  initGcrypt();
  Sexp key, data, sig;
  // Only the seed half of the private key is passed; the public half appended by
  // Ed25519KeyFromSeed is not read.
  if (gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                      static_cast<int>(kEd25519SeedSize), private_key.data()) != 0)
    return Fail("ed25519: invalid private key");
  // The data expression matches the one in Ed25519Verify (eddsa flags, sha512); signatures made
  // here verify only against that same form.
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return Fail("ed25519: signing failed");
  if (gcry_pk_sign(&sig.s, data.s, key.s) != 0) return Fail("ed25519: signing failed");
  // The signature is r then s, each padded to 32 bytes because libgcrypt drops leading zero bytes.
  std::string r = element(sig.s, "r", 32), s = element(sig.s, "s", 32);
  if (r.empty() || s.empty()) return Fail("ed25519: signing failed");
  return r + s;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Wrong sizes answer false rather than an error, like every other failure in this function.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  initGcrypt();
  Sexp key, data, sig;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(public_key.size()), public_key.data()) != 0)
    return false;
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return false;
  // The 64-byte signature is split in two 32-byte halves, r first, mirroring the r + s
  // concatenation in Ed25519Sign.
  if (gcry_sexp_build(&sig.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0)
    return false;
  // Any nonzero result, a bad signature included, reads as false.
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // Same 2^30-byte pieces as in Update; n == 0 skips the loop and returns an empty string.
    ULONG chunk = n - done > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n - done);
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) <
        0)
      return Fail("reading secure random bytes failed");
    done += chunk;
  }
  return out;
}

// libgcrypt is set up here, before threads start; nothing is freed at exit.
void KeepStateUntilExit() { initGcrypt(); }

void Cleanse(void* data, size_t n) {
  // SecureZeroMemory writes are not dropped by the optimizer; a null pointer or zero length does
  // nothing.
  if (data != nullptr && n > 0) SecureZeroMemory(data, n);
}

}  // namespace tq::crypto
