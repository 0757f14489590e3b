// explain, manifest-sign and verify-binary through the built binary.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/binsig/binsig.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"
#include "tests/support/procs.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_root.h"

namespace tq::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::TempDir;

// Resolved through the test support, so fixtures are found from whatever directory ctest runs in.
fs::path SourceDir() { return fs::path(testsupport::SourceDir()); }
const fs::path kKeys = SourceDir() / "tests/fixtures/keys";

std::string Slurp(const fs::path& p) { return testsupport::ReadText(p.string()); }
// Opens in binary and truncating mode, so the file holds exactly `data` whatever was there before.
void Put(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }

using CmdRun = testsupport::ShellResult;

// The built tq-agent with a shell prefix for the environment.
CmdRun RunAgent(const std::string& env, const std::string& args) {
  // The binary path is single-quoted so a build directory with spaces survives the shell; `args`
  // is pasted raw, so callers quote their own paths.
  return testsupport::RunShell(env + " '" + testsupport::BinDir() + "/tq-agent' " + args);
}

// TQ_BIN_DIR is what locates the built binary, so without it these tests skip instead of failing.
#define REQUIRE_BINARY() \
  if (std::getenv("TQ_BIN_DIR") == nullptr) GTEST_SKIP() << "run through ctest"

TEST(Explain, BinaryVerifiesCompiledSignature) {
  REQUIRE_BINARY();
  // The first 44 characters are the base64 of a 32-byte public key, dropping the fixture's
  // trailing newline; any other compiled key would make the fixture-based expectations
  // meaningless.
  if (manifest::PublicKeyBase64() != Slurp(kKeys / "dev-manifest-pub.b64").substr(0, 44))
    GTEST_SKIP() << "built with a non-development manifest key";
  CmdRun r = RunAgent("", "explain --verify");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "manifest signature: OK (pubkey " + manifest::PublicKeyBase64() + ")\n");
  // capabilities is an alias of explain; --json must report the verify result and the build's
  // version.
  CmdRun alias = RunAgent("", "capabilities --json");
  EXPECT_EQ(alias.code, 0);
  EXPECT_THAT(alias.out, HasSubstr("\"verify_result\": \"ok\""));
  EXPECT_THAT(alias.out, HasSubstr("\"agent_version\": \"1.0.0\""));
}

// Without --out the binary writes into the tree it was built from, even when
// the compiler cache rewrote __FILE__ to a relative path.
TEST(ManifestSign, DefaultOutputIsTheBuildsSourceTree) {
  REQUIRE_BINARY();
  if (manifest::PublicKeyBase64() != Slurp(kKeys / "dev-manifest-pub.b64").substr(0, 44))
    GTEST_SKIP() << "built with a non-development manifest key";
  const fs::path sig = SourceDir() / "internal/manifest/manifest.sig";
  // Content and modification time are saved because the command overwrites a committed file in the
  // source tree.
  const std::string before = Slurp(sig);
  const auto mtime = fs::last_write_time(sig);
  CmdRun r = RunAgent("env -u TQ_MANIFEST_KEY",
                      "manifest-sign --key-file '" + (kKeys / "dev-manifest-seed.b64").string() + "'");
  // The committed file goes back as it was, whatever was written.
  Put(sig, before);
  fs::last_write_time(sig, mtime);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n  written:   " + sig.string() + "\n"));
}

TEST(ManifestSign, KeyFormsAndRefusals) {
  REQUIRE_BINARY();
  TempDir dir;
  const std::string seed = Slurp(kKeys / "dev-manifest-seed.b64");
  // Expands the development seed into the 64-byte private key form, the second key shape the
  // command must accept.
  auto full = crypto::Ed25519KeyFromSeed(crypto::Base64Decode(seed.substr(0, 44)).value()).value();
  Put(dir / "full.b64", crypto::Base64Encode(full) + "\n");

  CmdRun a =
      RunAgent("env -u TQ_MANIFEST_KEY", "manifest-sign --key-file '" + (kKeys / "dev-manifest-seed.b64").string() +
                                             "' --out '" + (dir / "a.sig").string() + "'");
  ASSERT_EQ(a.code, 0) << a.err;
  std::string sig = Slurp(dir / "a.sig");
  // 89 bytes: the 88-character base64 of a 64-byte Ed25519 signature plus the trailing newline the
  // command appends.
  ASSERT_EQ(sig.size(), 89u);
  EXPECT_EQ(a.out, "manifest signed and verified\n  signature: " + sig.substr(0, 88) + "\n  written:   " +
                       (dir / "a.sig").string() + "\n  pubkey:    " + manifest::PublicKeyBase64() + "\n");
  // The written signature must be mode 0644 (owner read-write, group and others read-only).
  EXPECT_EQ(fs::status(dir / "a.sig").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(manifest::Current(nullptr, nullptr).VerifyWith(sig));

  // The 64-byte form from the environment signs the same (Ed25519 is deterministic).
  CmdRun b = RunAgent("TQ_MANIFEST_KEY='" + crypto::Base64Encode(full) + "'",
                      "manifest-sign --out '" + (dir / "b.sig").string() + "'");
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_EQ(Slurp(dir / "b.sig"), sig);

  // Each refusal must exit 1 with exactly this stderr and must not create the output file: no key
  // at all, a 48-byte key, a key that does not match the embedded public key, and a missing key
  // file.
  struct Case {
    std::string env, args, err;
  } cases[] = {
      {"env -u TQ_MANIFEST_KEY", "", "Error: no signing key: set TQ_MANIFEST_KEY or pass --key-file\n"},
      {"TQ_MANIFEST_KEY='" + crypto::Base64Encode(std::string(48, 'k')) + "'", "",
       "Error: invalid private key length 48 (want 32-byte seed or 64-byte key)\n"},
      {"TQ_MANIFEST_KEY='" + Slurp(kKeys / "dev-release-seed.b64").substr(0, 44) + "'", "",
       "Error: self-verify failed (private key does not match the embedded public key in sign?): manifest "
       "signature does not verify against vendor public key\n"},
      {"env -u TQ_MANIFEST_KEY", "--key-file '" + (dir / "missing").string() + "'",
       "Error: reading key file " + (dir / "missing").string() + ": open " + (dir / "missing").string() +
           ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    CmdRun r = RunAgent(c.env, "manifest-sign " + c.args + " --out '" + (dir / "refused.sig").string() + "'");
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(dir / "refused.sig")) << c.err;
  }
  // A value that is not base64 fails at decoding; only the prefix is checked because the decoder's
  // own wording follows.
  CmdRun noise = RunAgent("TQ_MANIFEST_KEY='***'", "manifest-sign --out '" + (dir / "refused.sig").string() + "'");
  EXPECT_THAT(noise.err, StartsWith("Error: decoding base64 private key: "));
}

TEST(VerifyBinary, OpensslSignedReleaseThroughTheBinary) {
  REQUIRE_BINARY();
  // The release key is checked separately from the manifest key, since the two are embedded
  // independently.
  if (binsig::PublicKeyBase64() != Slurp(kKeys / "dev-release-pub.b64").substr(0, 44))
    GTEST_SKIP() << "built with a non-development release key";
  TempDir dir;
  Put(dir / "tq-agent", "binary bytes");
  std::string digest = crypto::HexEncode(crypto::Sha256("binary bytes"));
  // The descriptor's size 12 is the length of "binary bytes" and its sha256 is that content's
  // digest, so it matches the file just written.
  Put(dir / "d.json",
      R"({"version":"2.0.0","product":"tq-agent","os":"linux","arch":"amd64","size":12,"sha256":")" + digest + "\"}");
  // Signs the descriptor bytes with openssl's raw-input mode, giving a plain Ed25519 signature
  // independent of this program's own crypto code.
  std::string cmd = "openssl pkeyutl -sign -rawin -inkey '" + (kKeys / "dev-release-key.pem").string() + "' -in '" +
                    (dir / "d.json").string() + "' -out '" + (dir / "sig.bin").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Put(dir / "sig.b64", crypto::Base64Encode(Slurp(dir / "sig.bin")) + "\n");

  std::string args = "verify-binary --descriptor '" + (dir / "d.json").string() + "' --sig '" +
                     (dir / "sig.b64").string() + "' --binary '" + (dir / "tq-agent").string() + "'";
  CmdRun ok = RunAgent("", args);
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "release verified OK\n  product:  tq-agent\n  version:  2.0.0\n  os/arch:  linux/amd64\n"
            "  sig_alg:  ed25519\n  sha256:   " +
                digest + "\n  size:     12\n  pubkey:   " + binsig::PublicKeyBase64() + "\n");

  // Same length, one byte changed: size still matches, so the failure must come from the digest
  // check, with nothing on stdout.
  Put(dir / "tq-agent", "binary bytez");
  CmdRun bad = RunAgent("", args);
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, StartsWith("Error: sha256 mismatch: descriptor=" + digest + " binary="));

  // Without --binary the command must refuse with exit code 1.
  CmdRun missing = RunAgent("", "verify-binary --descriptor x --sig y");
  EXPECT_EQ(missing.code, 1);
}

}  // namespace
}  // namespace tq::cli
