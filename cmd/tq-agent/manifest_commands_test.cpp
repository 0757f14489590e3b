// explain, manifest-sign and verify-binary, through their bodies and the built binary.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tq-agent/explain.h"
#include "cmd/tq-agent/manifest_sign.h"
#include "internal/binsig/binsig.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"

namespace tq::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

fs::path SourceDir() {
  const char* d = std::getenv("TQ_SOURCE_DIR");
  return d ? fs::path(d) : fs::path(TQ_TEST_SOURCE_DIR);
}
const fs::path kKeys = SourceDir() / "tests/fixtures/keys";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void Put(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tqcmd-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct CmdRun {
  int code;
  std::string out, err;
};

// The built tq-agent with a shell prefix for the environment.
CmdRun RunAgent(const std::string& env, const std::string& args) {
  TempDir dir;
  std::string cmd = env + " '" + std::string(std::getenv("TQ_BIN_DIR")) + "/tq-agent' " + args + " >'" +
                    (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
  int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(dir / "out"), Slurp(dir / "err")};
}

#define REQUIRE_BINARY() \
  if (std::getenv("TQ_BIN_DIR") == nullptr) GTEST_SKIP() << "run through ctest"

CmdRun Explain(ExplainOptions opts, const std::string& config, std::string_view sig) {
  std::ostringstream out, err;
  auto r = runExplain(opts, config, sig, out, err);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return {r ? *r : -1, out.str(), err.str()};
}

TEST(Explain, UnsignedBuildReportsAbsent) {
  CmdRun v = Explain({.verify = true}, "/nonexistent/config.yaml", "");
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.out, "");
  EXPECT_EQ(v.err, "manifest signature: ABSENT (run 'tq-agent manifest-sign')\n");

  CmdRun both = Explain({.json = true, .verify = true}, "/nonexistent/config.yaml", "");
  EXPECT_EQ(both.code, 1);
  EXPECT_EQ(both.err, v.err);

  CmdRun j = Explain({.json = true}, "/nonexistent/config.yaml", "\n");
  EXPECT_EQ(j.code, 0);
  EXPECT_THAT(j.out, HasSubstr("\"manifest_sig\": \"\",\n  \"public_key\": \"" + manifest::PublicKeyBase64() +
                               "\",\n  \"verify_result\": \"absent\"\n}\n"));

  CmdRun text = Explain({}, "/nonexistent/config.yaml", "");
  EXPECT_EQ(text.code, 0);
  EXPECT_THAT(text.out, HasSubstr("\nПодпись манифеста: ОТСУТСТВУЕТ\n"));
}

TEST(Explain, WrongSignatureAndUnreadableConfig) {
  TempDir dir;
  Put(dir / "config.yaml", "agent: [\n");
  CmdRun v = Explain({.verify = true}, (dir / "config.yaml").string(), "AAAA");
  EXPECT_EQ(v.code, 1);
  EXPECT_THAT(v.err, StartsWith("note: config not loaded (parsing config file " + (dir / "config.yaml").string()));
  EXPECT_THAT(v.err, HasSubstr("); showing defaults\nmanifest signature: FAIL (invalid signature size 3 (want 64))\n"));

  CmdRun text = Explain({}, (dir / "config.yaml").string(), "AAAA");
  EXPECT_THAT(text.out, HasSubstr("  - 127.0.0.1:10061 — "));
  EXPECT_THAT(text.out, HasSubstr("Подпись манифеста: НЕ ПРОШЛА (invalid signature size 3 (want 64))\n"));

  Put(dir / "config.yaml", "agent:\n  listen_port: 20555\n");
  CmdRun custom = Explain({.json = true}, (dir / "config.yaml").string(), "AAAA");
  EXPECT_EQ(custom.err, "");
  EXPECT_THAT(custom.out, HasSubstr("\"addr\": \"127.0.0.1:20555\""));
  EXPECT_THAT(custom.out, HasSubstr("\"verify_result\": \"fail\""));
}

TEST(Explain, BinaryVerifiesCompiledSignature) {
  REQUIRE_BINARY();
  if (manifest::PublicKeyBase64() != Slurp(kKeys / "dev-manifest-pub.b64").substr(0, 44))
    GTEST_SKIP() << "built with a non-development manifest key";
  CmdRun r = RunAgent("", "explain --verify");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "manifest signature: OK (pubkey " + manifest::PublicKeyBase64() + ")\n");
  CmdRun alias = RunAgent("", "capabilities --json");
  EXPECT_EQ(alias.code, 0);
  EXPECT_THAT(alias.out, HasSubstr("\"verify_result\": \"ok\""));
  EXPECT_THAT(alias.out, HasSubstr("\"agent_version\": \"1.0.0\""));
}

TEST(ManifestSign, KeyFormsAndRefusals) {
  REQUIRE_BINARY();
  TempDir dir;
  const std::string seed = Slurp(kKeys / "dev-manifest-seed.b64");
  auto full = crypto::Ed25519KeyFromSeed(crypto::Base64Decode(seed.substr(0, 44)).value()).value();
  Put(dir / "full.b64", crypto::Base64Encode(full) + "\n");

  CmdRun a =
      RunAgent("env -u TQ_MANIFEST_KEY", "manifest-sign --key-file '" + (kKeys / "dev-manifest-seed.b64").string() +
                                             "' --out '" + (dir / "a.sig").string() + "'");
  ASSERT_EQ(a.code, 0) << a.err;
  std::string sig = Slurp(dir / "a.sig");
  ASSERT_EQ(sig.size(), 89u);
  EXPECT_EQ(a.out, "manifest signed and verified\n  signature: " + sig.substr(0, 88) + "\n  written:   " +
                       (dir / "a.sig").string() + "\n  pubkey:    " + manifest::PublicKeyBase64() + "\n");
  EXPECT_EQ(fs::status(dir / "a.sig").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(manifest::Current(nullptr, nullptr).VerifyWith(sig));

  // The 64-byte form from the environment signs the same (Ed25519 is deterministic).
  CmdRun b = RunAgent("TQ_MANIFEST_KEY='" + crypto::Base64Encode(full) + "'",
                      "manifest-sign --out '" + (dir / "b.sig").string() + "'");
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_EQ(Slurp(dir / "b.sig"), sig);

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
  CmdRun noise = RunAgent("TQ_MANIFEST_KEY='***'", "manifest-sign --out '" + (dir / "refused.sig").string() + "'");
  EXPECT_THAT(noise.err, StartsWith("Error: decoding base64 private key: "));
}

TEST(ManifestSign, DefaultOutputFromSourceLocation) {
  EXPECT_EQ(defaultSignatureOutput("/src/tree/cmd/tq-agent/manifest_sign.cpp").value(),
            "/src/tree/internal/manifest/manifest.sig");
  EXPECT_EQ(defaultSignatureOutput("").error().message(), "cannot resolve source path for default output");
  EXPECT_EQ(defaultSignatureOutput("manifest_sign.cpp").error().message(),
            "cannot resolve source path for default output");
}

TEST(VerifyBinary, OpensslSignedReleaseThroughTheBinary) {
  REQUIRE_BINARY();
  if (binsig::PublicKeyBase64() != Slurp(kKeys / "dev-release-pub.b64").substr(0, 44))
    GTEST_SKIP() << "built with a non-development release key";
  TempDir dir;
  Put(dir / "tq-agent", "binary bytes");
  std::string digest = crypto::HexEncode(crypto::Sha256("binary bytes"));
  Put(dir / "d.json",
      R"({"version":"2.0.0","product":"tq-agent","os":"linux","arch":"amd64","size":12,"sha256":")" + digest + "\"}");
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

  Put(dir / "tq-agent", "binary bytez");
  CmdRun bad = RunAgent("", args);
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, StartsWith("Error: sha256 mismatch: descriptor=" + digest + " binary="));

  CmdRun missing = RunAgent("", "verify-binary --descriptor x --sig y");
  EXPECT_EQ(missing.code, 1);
}

}  // namespace
}  // namespace tq::cli
