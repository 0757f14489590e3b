/*
 * Tests signature checking against signatures made by the openssl command-line tool with fixture
 * keys. They also cover the algorithm dispatch table, the compiled-in key against the development
 * fixture, and the Go-style wording of descriptor syntax errors. The ReleaseBundle fixture writes
 * a descriptor, a signature and a binary into a temporary directory and runs VerifyReleaseFiles on
 * them. Most failures are compared by their exact message text as well as by sentinel identity.
 */
#include "internal/binsig/binsig.h"
#include "tests/support/source_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/binsig/release.h"
#include "internal/crypto/crypto.h"
#include "tests/support/temp_root.h"

namespace tq::binsig {
namespace {

namespace fs = std::filesystem;

// Ends in a slash so that key file names can be appended directly.
const std::string kKeys = testsupport::SourceDir() + "/tests/fixtures/keys/";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

using testsupport::TempDir;

// Signs with the openssl command-line tool: an implementation independent of ours.
std::string OpensslSign(const fs::path& key_pem, const fs::path& message) {
  // The raw signature is written next to the message with a ".rawsig" suffix. Every path is
  // single-quoted in the shell command. `-rawin` makes pkeyutl sign the message bytes themselves,
  // as Ed25519 needs, and not a digest of them.
  fs::path out = message.string() + ".rawsig";
  std::string cmd = "openssl pkeyutl -sign -rawin -inkey '" + key_pem.string() + "' -in '" + message.string() +
                    "' -out '" + out.string() + "' 2>&1";
  // A nonzero exit status fails the test but does not stop it; the output stream is merged into
  // the command's report.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string raw = ReadFile(out);
  // 64 bytes is the Ed25519 signature width. In padded base64 it is 88 characters ending in "==".
  EXPECT_EQ(raw.size(), 64u);
  return crypto::Base64Encode(raw);
}

TEST(Verify, AcceptsOpensslSignatureAndRefusesTampering) {
  TempDir dir;
  fs::path msg = dir.path() / "m.json";
  const std::string body = R"({"version":"1.2.0","size":3})";
  WriteFile(msg, body);
  std::string sig = OpensslSign(kKeys + "dev-release-key.pem", msg);

  EXPECT_TRUE(Verify(body, sig));
  EXPECT_TRUE(VerifyAlgorithm("ed25519", body, sig));

  // body[5] is the 's' of "version"; XOR with 1 turns it into 'r', giving "verrion". Below, "AAAA"
  // is valid base64 for three zero bytes, so it reaches verification. Dropping the last two
  // characters of the 88-character signature removes its "==" padding, so that case fails as
  // invalid base64.
  std::string flipped = body;
  flipped[5] ^= 0x01;
  struct Case {
    std::string name, message, sig;
    const Error* want;
  } cases[] = {
      {"flipped byte", flipped, sig, &ErrVerificationFailed},
      {"three-byte signature", body, "AAAA", &ErrVerificationFailed},
      {"not base64", body, "***", &ErrInvalidBase64},
      {"unpadded base64", body, sig.substr(0, sig.size() - 2), &ErrInvalidBase64},
      {"empty signature", body, "", &ErrVerificationFailed},
  };
  for (const auto& c : cases) {
    auto st = Verify(c.message, c.sig);
    ASSERT_FALSE(st) << c.name;
    // Both the sentinel identity and the exact message must match, so wrapping or rewording the
    // error fails here.
    EXPECT_TRUE(Is(st.error(), *c.want)) << c.name << ": " << st.error().message();
    EXPECT_EQ(st.error().message(), c.want->message()) << c.name;
  }

  // The manifest key is a different key: its signature is no release signature.
  std::string other = OpensslSign(kKeys + "dev-manifest-key.pem", msg);
  EXPECT_EQ(Verify(body, other).error().message(), "binsig: signature verification failed");

  // A key of the wrong width verifies nothing.
  std::string key48 = PublicKey() + std::string(16, 'x');
  EXPECT_EQ(VerifyWithKey(key48, body, sig).error().message(), "binsig: signature verification failed");
}

TEST(Verify, AlgorithmTable) {
  EXPECT_TRUE(Is(VerifyAlgorithm("gost-34.10-2012", "m", "AAAA").error(), ErrAlgorithmNotImplemented));
  EXPECT_EQ(VerifyAlgorithm("gost-34.10-2012", "m", "AAAA").error().message(),
            "binsig: signature algorithm not implemented");
  // Names match exactly and by case, so "ED25519" is unknown, as are the empty name and "rsa".
  for (std::string alg : {"", "ED25519", "rsa"}) {
    EXPECT_TRUE(Is(VerifyAlgorithm(alg, "m", "AAAA").error(), ErrUnknownAlgorithm)) << alg;
  }
}

TEST(Verify, CompiledInKeyIsTheDevelopmentKeyByDefault) {
  EXPECT_EQ(PublicKey().size(), 32u);
  std::string pub = ReadFile(kKeys + "dev-release-pub.b64");
  while (!pub.empty() && std::isspace(static_cast<unsigned char>(pub.back()))) pub.pop_back();
  EXPECT_EQ(PublicKeyBase64(), pub);
}

// A release bundle on disk, signed by openssl like a release pipeline would.
class ReleaseBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The digest is computed from the in-memory contents, so tests that overwrite the binary get a
    // mismatch against digest_.
    WriteFile(bin(), binary_);
    digest_ = crypto::HexEncode(crypto::Sha256(binary_));
  }
  fs::path desc() const { return dir_.path() / "descriptor.json"; }
  fs::path sig() const { return dir_.path() / "sig.b64"; }
  fs::path bin() const { return dir_.path() / "tq-agent"; }

  void Sign(const std::string& descriptor, const char* key = "dev-release-key.pem") {
    WriteFile(desc(), descriptor);
    // The trailing newline is kept on purpose: VerifyReleaseFiles trims white space around the
    // signature.
    WriteFile(sig(), OpensslSign(kKeys + key, desc()) + "\n");
  }
  // The default size 11 is the length of "hello agent". The sha string is spliced in verbatim, so
  // tests can pad it, uppercase it or leave it empty.
  std::string Descriptor(const std::string& sha, const std::string& extra = R"(,"size":11)") const {
    return R"({"version":"1.4.0","min_version":"1.0.0","product":"tq-agent","os":"linux","arch":"amd64",)"
           R"("sha256":")" +
           sha + "\"" + extra + "}";
  }
  Result<ReleaseCheck> Run() { return VerifyReleaseFiles(desc().string(), sig().string(), bin().string()); }

  TempDir dir_;
  std::string binary_ = "hello agent";
  std::string digest_;
};

// A malformed descriptor used to carry the JSON library's exception text
// ("[json.exception.parse_error.101] ..."); it now reads as Go's decoder.
TEST(Descriptor, SyntaxErrorsReadAsGosDecoder) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{", "unexpected end of JSON input"},
      {"{\"version\":\"1.0", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{\"a\":tru}", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"a\":nul}", "invalid character '}' in literal null (expecting 'l')"},
      {"{\"a\":\"x\ty\"}", "invalid character '\\t' in string literal"},
      {"{\"a\":\"\\q\"}", "invalid character 'q' in string escape code"},
      {"{\"a\":\"\\u12g4\"}", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\":-x}", "invalid character 'x' in numeric literal"},
      {"{\"a\":1.}", "invalid character '}' after decimal point in numeric literal"},
      {"{\"a\":1e}", "invalid character '}' in exponent of numeric literal"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"\xFF", "invalid character '\xC3\xBF' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto d = ParseVerifyDescriptor(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.want) << c.text;
  }
  // 50000 nested brackets exceed the JSON library's depth limit, so the library's own message is
  // kept and the recursive Go-style checker never runs on this text.
  auto deep = ParseVerifyDescriptor(std::string(50000, '[') + std::string(50000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message().starts_with("exceeded max depth")) << deep.error().message();
}

TEST_F(ReleaseBundle, VerifiesOpensslSignedReleaseAndPrintsReport) {
  Sign(Descriptor(digest_));
  auto r = Run();
  ASSERT_TRUE(r) << r.error().message();
  // The report ends with the compiled-in public key, not with any value taken from the descriptor.
  EXPECT_EQ(FormatReleaseVerified(*r),
            "release verified OK\n  product:  tq-agent\n  version:  1.4.0\n  os/arch:  linux/amd64\n"
            "  sig_alg:  ed25519\n  sha256:   " +
                digest_ + "\n  size:     11\n  pubkey:   " + PublicKeyBase64() + "\n");
}

TEST_F(ReleaseBundle, LenientDigestFormAndOptionalSize) {
  std::string upper = digest_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each variant must pass: a padded, uppercased digest; a sig_alg padded with spaces; a size of
  // 0, which disables the size check; and no size at all.
  for (std::string extra : {std::string(R"(,"sig_alg":" ed25519 ")"), std::string(R"(,"size":0)"), std::string()}) {
    Sign(Descriptor("  " + upper + " ", extra));
    auto r = Run();
    ASSERT_TRUE(r) << extra << ": " << r.error().message();
    EXPECT_EQ(r->sha256, digest_);
    EXPECT_EQ(r->alg, "ed25519");
  }
}

TEST_F(ReleaseBundle, RefusesWithFixedTexts) {
  const std::string d = desc().string(), s = sig().string(), b = bin().string();
  // Signature failures are wrapped with this prefix naming the algorithm in use.
  const std::string fail = "descriptor signature verification failed (alg=ed25519): ";

  // Signed by a key that is not the release key.
  Sign(Descriptor(digest_), "dev-manifest-key.pem");
  EXPECT_EQ(Run().error().message(), fail + "binsig: signature verification failed");

  // One flipped byte after signing.
  Sign(Descriptor(digest_));
  std::string text = ReadFile(desc());
  // Turns "1.4.0" into "2.4.0" after signing, so the bytes no longer match the signature.
  text[text.find("1.4.0")] = '2';
  WriteFile(desc(), text);
  EXPECT_EQ(Run().error().message(), fail + "binsig: signature verification failed");

  // Same JSON, different white space: not the signed bytes.
  Sign(Descriptor(digest_));
  text = ReadFile(desc());
  // Inserts white space after the opening brace. The JSON means the same, but verification covers
  // raw bytes.
  text.insert(1, "\n  ");
  WriteFile(desc(), text);
  EXPECT_EQ(Run().error().message(), fail + "binsig: signature verification failed");

  // A three-byte signature.
  Sign(Descriptor(digest_));
  WriteFile(sig(), "AAAA\n");
  EXPECT_EQ(Run().error().message(), fail + "binsig: signature verification failed");
  WriteFile(sig(), "not base64!\n");
  EXPECT_EQ(Run().error().message(), fail + "binsig: signature is not valid base64");

  // Signature valid, binary wrong: digest is checked before size.
  Sign(Descriptor(digest_));
  // Same length (11 bytes) but different content, so only the digest differs, and that is the
  // error reported.
  WriteFile(bin(), "hello agenT");
  std::string other = crypto::HexEncode(crypto::Sha256("hello agenT"));
  EXPECT_EQ(Run().error().message(), "sha256 mismatch: descriptor=" + digest_ + " binary=" + other);
  WriteFile(bin(), binary_);

  Sign(Descriptor(digest_, R"(,"size":12)"));
  EXPECT_EQ(Run().error().message(), "size mismatch: descriptor=12 binary=11");

  // An empty sha256 passes the signature check and is refused only afterwards.
  Sign(Descriptor(""));
  EXPECT_EQ(Run().error().message(), "descriptor is missing sha256");

  Sign(Descriptor(digest_, R"(,"sig_alg":"rsa-pss")"));
  EXPECT_EQ(Run().error().message(),
            "descriptor signature verification failed (alg=rsa-pss): binsig: unknown signature algorithm");

  // The reserved algorithm fails before the binary is even opened.
  Sign(Descriptor(digest_, R"(,"sig_alg":"gost-34.10-2012")"));
  // Removing the binary shows that the reserved algorithm is refused before the binary is opened.
  fs::remove(bin());
  EXPECT_EQ(Run().error().message(), "signature algorithm \"gost-34.10-2012\" is reserved but not implemented yet");

  Sign(Descriptor(digest_));
  // The open error copies the text Go's os package gives.
  EXPECT_EQ(Run().error().message(), "opening binary " + b + ": open " + b + ": no such file or directory");
  WriteFile(bin(), binary_);

  // A string "11" and a fraction 11.5 are both refused by the strict size decode.
  Sign(Descriptor(digest_, R"(,"size":"11")"));
  EXPECT_THAT(Run().error().message(), ::testing::StartsWith("invalid descriptor JSON: "));
  Sign(Descriptor(digest_, R"(,"size":11.5)"));
  EXPECT_THAT(Run().error().message(), ::testing::StartsWith("invalid descriptor JSON: "));

  // White space only trims down to an empty signature. The checks below run in file order: empty
  // descriptor, missing descriptor, then, with "{}" as a readable descriptor, missing signature.
  WriteFile(sig(), " \n\t");
  EXPECT_EQ(Run().error().message(), "signature " + s + " is empty");
  WriteFile(desc(), "");
  EXPECT_EQ(Run().error().message(), "descriptor " + d + " is empty");
  fs::remove(desc());
  EXPECT_EQ(Run().error().message(), "reading descriptor " + d + ": open " + d + ": no such file or directory");
  WriteFile(desc(), "{}");
  fs::remove(sig());
  EXPECT_EQ(Run().error().message(), "reading signature " + s + ": open " + s + ": no such file or directory");
}

}  // namespace
}  // namespace tq::binsig
