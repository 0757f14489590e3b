/*
 * Exercises the crypto seam against fixed vectors: Base64 in both alphabets, SHA-256 one-shot and
 * incremental, and Ed25519 seed expansion, signing and size-based rejection. It also checks that
 * the development key fixtures match their public halves, that random draws differ, and that
 * Cleanse zeroes a string in place.
 */
#include "internal/crypto/crypto.h"
#include "tests/support/source_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tq::crypto {
namespace {

TEST(Base64, RoundTripsAndRejectsNoise) {
  struct Case {
    std::string raw, std, url;
  };
  // Each URL form is the standard one with padding dropped and '+' and '/' changed to '-' and '_'.
  for (const Case& c : std::vector<Case>{{"", "", ""},
                                         {"f", "Zg==", "Zg"},
                                         {"fo", "Zm8=", "Zm8"},
                                         {"foo", "Zm9v", "Zm9v"},
                                         {"\xfb\xff\xfe", "+//+", "-__-"}}) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(Base64Decode(c.std).value(), c.raw);
    EXPECT_EQ(Base64URLDecode(c.url).value(), c.raw);
  }
  EXPECT_FALSE(Base64Decode("Zg"));  // padding required in the standard form
  // '!' is not in the alphabet, so decoding fails at input byte 1.
  EXPECT_FALSE(Base64Decode("Z!=="));
  EXPECT_FALSE(Base64Decode("Zh=="));  // non-zero trailing bits
  // '+' and '/' are absent from the URL alphabet.
  EXPECT_FALSE(Base64URLDecode("+//+"));
}

TEST(Sha256, KnownDigestAndIncremental) {
  EXPECT_EQ(HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.Update("a");
  h.Update("bc");
  // Two Update calls must give the same raw digest as one call on the joined input.
  EXPECT_EQ(h.Final(), Sha256("abc"));
}

TEST(Ed25519, SignVerifyWithExpandedSeed) {
  // RFC 8032 test vector 1.
  auto seed = Base64Decode("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=").value();
  auto key = Ed25519KeyFromSeed(seed).value();
  ASSERT_EQ(key.size(), 64u);
  // The second half of the expanded key is the public key.
  EXPECT_EQ(HexEncode(key.substr(32)), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = Ed25519Sign(key, "").value();
  EXPECT_EQ(HexEncode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(key.substr(32), "", sig));
  EXPECT_FALSE(Ed25519Verify(key.substr(32), "x", sig));
  // A 31-byte key fails the size check and returns false.
  EXPECT_FALSE(Ed25519Verify(key.substr(0, 31), "", sig));
  EXPECT_FALSE(Ed25519Verify(key.substr(32), "", sig.substr(0, 3)));
  // A 32-byte seed fails Ed25519Sign's 64-byte length check.
  EXPECT_FALSE(Ed25519Sign(seed, "m"));  // a bare seed is not a private key
}

TEST(Ed25519, DevelopmentKeysMatchTheirPublicHalves) {
  for (std::string name : {"release", "manifest"}) {
    auto read = [&](const std::string& f) {
      std::ifstream in(testsupport::SourceDir() + "/tests/fixtures/keys/" + f);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string s = ss.str();
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
      return s;
    };
    auto key = Ed25519KeyFromSeed(Base64Decode(read("dev-" + name + "-seed.b64")).value()).value();
    EXPECT_EQ(Base64Encode(key.substr(32)), read("dev-" + name + "-pub.b64")) << name;
  }
}

TEST(Random, DistinctAndCleanse) {
  auto a = RandomBytes(16).value(), b = RandomBytes(16).value();
  EXPECT_EQ(a.size(), 16u);
  // Two 16-byte draws match with probability 2^-128, so equality means the source is broken.
  EXPECT_NE(a, b);
  std::string secret = "hunter2";
  Cleanse(secret);
  // The string keeps its length of 7; only its bytes are zeroed.
  EXPECT_EQ(secret, std::string(7, '\0'));
}

}  // namespace
}  // namespace tq::crypto
