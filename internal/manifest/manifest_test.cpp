/*
 * Tests for the manifest: Build's fixed rows and how installation values fill the listen and
 * directory members, the canonical signing bytes that blank installation-dependent members,
 * signing and verification with key fixtures read from the source tree, the generic Map form, the
 * process-wide agent version, and how Current combines configuration and platform. Tests that
 * depend on the compiled-in vendor key skip unless that key equals the development public key
 * fixture. One test runs the openssl command line as an independent Ed25519 signer and compares
 * its output byte for byte with Sign.
 */
#include "internal/manifest/manifest.h"
#include "tests/support/source_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/crypto/crypto.h"
#include "tests/support/temp_root.h"

namespace tq::manifest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Resolved from the source tree, so the key fixtures are found whatever the test's working
// directory is.
const std::string kKeys = testsupport::SourceDir() + "/tests/fixtures/keys/";

std::string ReadTrimmed(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Expands the development seed into the 64-byte private key that Sign requires;
// RefusalsWithFixedTexts uses its second half as the matching public key.
std::string DevPrivateKey() {
  auto seed = crypto::Base64Decode(ReadTrimmed(kKeys + "dev-manifest-seed.b64")).value();
  return crypto::Ed25519KeyFromSeed(seed).value();
}

// True only for builds that embed the development key; any other compiled key compares unequal,
// and the tests that need it skip.
bool CompiledKeyIsDevelopmentKey() { return PublicKeyBase64() == ReadTrimmed(kKeys + "dev-manifest-pub.b64"); }

TEST(Build, RowsAndInstallationValues) {
  Manifest m = Build({});
  EXPECT_EQ(m.ManifestVersion, 1);
  // These counts pin the fixed rows. Any added or removed row changes the signing bytes, which
  // CompiledInSignatureVerifies then catches.
  ASSERT_EQ(m.Collects.size(), 28u);
  EXPECT_EQ(m.Collects.front().key, "hw_id");
  EXPECT_EQ(m.Collects.back().key, "stream.network");
  EXPECT_EQ(m.Collects.back().channel, "metrics");
  int pii = 0;
  // Each bool adds 0 or 1, so this counts the rows marked as personal data.
  for (const auto& f : m.Collects) pii += f.pii;
  EXPECT_EQ(pii, 2);
  ASSERT_EQ(m.CommandsAccepted.size(), 5u);
  EXPECT_EQ(m.CommandsAccepted[4].type, "restart_tq_service");
  EXPECT_EQ(m.Statements.size(), 8u);
  EXPECT_EQ(m.DiagnosticsReads.size(), 4u);
  ASSERT_TRUE(m.Listens);
  EXPECT_EQ((*m.Listens)[0].addr, "127.0.0.1:10061");
  EXPECT_FALSE(m.DataPaths);
  EXPECT_FALSE(m.LogPaths);

  auto j = m.ToJSON();
  // Absent directories encode as JSON null, not as empty arrays.
  EXPECT_TRUE(j["data_paths"].is_null());
  EXPECT_TRUE(j["log_paths"].is_null());
  std::vector<std::string> keys;
  // OrderedJson keeps insertion order, so this checks ToJSON's fixed member order, which the
  // signing bytes also follow.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("manifest_version", "agent_version", "collects", "network_egress", "listens",
                                           "commands_accepted", "data_paths", "log_paths", "diagnostics_reads",
                                           "privileges", "statements"));

  // Positional initialisation follows Installation's member order: address, port, data directory,
  // log directory.
  Manifest p = Build({"10.0.0.5", 9000, "/var/lib/tq-agent", "/var/log/tq-agent"});
  EXPECT_EQ((*p.Listens)[0].addr, "10.0.0.5:9000");
  // Each directory becomes a one-element array.
  EXPECT_EQ(p.ToJSON()["data_paths"], OrderedJson::array({"/var/lib/tq-agent"}));
  EXPECT_EQ(p.ToJSON()["log_paths"], OrderedJson::array({"/var/log/tq-agent"}));
}

TEST(SigningBytes, BlanksInstallationMembersOnly) {
  Manifest a = Build({});
  a.AgentVersion = "1.0.0";
  Manifest b = Build({"192.168.1.2", 1, "/x", "/y"});
  b.AgentVersion = "9.9.9";
  b.DiagnosticsReads = {"something else"};
  // a and b differ only in installation-dependent members, so their canonical bytes must be equal
  // for one signature to cover every installation.
  std::string sa = a.SigningBytes().value();
  EXPECT_EQ(sa, b.SigningBytes().value());
  // agent_version is blanked to an empty string rather than removed, while listens and the
  // directory members become null.
  EXPECT_THAT(sa, HasSubstr(R"("manifest_version":1,"agent_version":"","collects":[{"key":"hw_id","purpose":")"));
  EXPECT_THAT(sa, HasSubstr(R"(,"listens":null,"commands_accepted":[)"));
  EXPECT_THAT(sa, HasSubstr(R"(,"data_paths":null,"log_paths":null,"privileges":")"));
  // diagnostics_reads is left out of the signed form entirely, unlike the other blanked members.
  EXPECT_THAT(sa, Not(HasSubstr("diagnostics_reads")));
  // Compact form: no line feeds and no space after a colon.
  EXPECT_THAT(sa, Not(HasSubstr("\n")));
  EXPECT_THAT(sa, Not(HasSubstr("\": ")));
  // The full document still carries them.
  EXPECT_THAT(DumpCompact(b.ToJSON()), HasSubstr(R"("listens":[{"addr":"192.168.1.2:1",)"));

  Manifest c = Build({});
  // Changing one character of a statement, or clearing the pii flag of row 16, must change the
  // bytes. Row 16 is one of the two PII rows, since clearing it makes a difference.
  c.Statements[3].back() = '!';
  EXPECT_NE(c.SigningBytes().value(), sa);
  Manifest d = Build({});
  d.Collects[16].pii = false;
  EXPECT_NE(d.SigningBytes().value(), sa);

  Manifest e = Build({});
  e.Statements[0] = "a<b>c&d\u2028\u2029\"\\";
  EXPECT_THAT(e.SigningBytes().value(), HasSubstr(R"("statements":["a\u003cb\u003ec\u0026d\u2028\u2029\"\\",)"));
}

// The canonical bytes signed by openssl with the development key verify, and
// our signature equals openssl's (Ed25519 is deterministic).
TEST(Signature, IndependentSignerAgrees) {
  // Signatures made with the development key verify only against a build that embeds that key.
  if (!CompiledKeyIsDevelopmentKey()) GTEST_SKIP() << "built with a non-development manifest key";
  Manifest m = Build({});
  testsupport::TempDir tmp("manifest");
  ASSERT_TRUE(tmp.ok());
  const fs::path dir = tmp.path();
  { std::ofstream(dir / "canon.json", std::ios::binary) << m.SigningBytes().value(); }
  // -rawin makes openssl sign the file's bytes directly with Ed25519, without a separate hash, so
  // it signs the same input that Sign uses.
  std::string cmd = "openssl pkeyutl -sign -rawin -inkey '" + kKeys + "dev-manifest-key.pem' -in '" +
                    (dir / "canon.json").string() + "' -out '" + (dir / "sig.bin").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "sig.bin", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  // An Ed25519 signature is 64 bytes; in base64 that is 22 groups of 4 characters, the 88 checked
  // below.
  ASSERT_EQ(raw.size(), 64u);
  std::string openssl_sig = crypto::Base64Encode(raw);

  // The trailing line feed mirrors the form of the compiled signature text and must be accepted.
  EXPECT_TRUE(m.VerifyWith(openssl_sig + "\n"));
  auto ours = m.Sign(DevPrivateKey());
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->size(), 88u);
  EXPECT_EQ(*ours, openssl_sig);
}

TEST(Signature, RefusalsWithFixedTexts) {
  Manifest m = Build({});
  std::string good = m.Sign(DevPrivateKey()).value();

  // Whitespace-only text trims to empty and yields the sentinel, which callers detect with Is.
  EXPECT_TRUE(Is(m.VerifyWith(" \n\t").error(), ErrManifestSignatureEmpty));
  EXPECT_EQ(m.VerifyWith("").error().message(), "manifest signature is empty (run 'tq-agent manifest-sign')");
  // "AAAA" decodes to three bytes, so the size check fails before any cryptographic check.
  EXPECT_EQ(m.VerifyWith("AAAA").error().message(), "invalid signature size 3 (want 64)");
  // '%' is not a base64 character, so decoding fails and the error is prefixed.
  EXPECT_THAT(m.VerifyWith("%%%%").error().message(), ::testing::StartsWith("decoding signature: "));

  // Signed by another key: the release key is a perfectly good Ed25519 key.
  auto other = crypto::Ed25519KeyFromSeed(crypto::Base64Decode(ReadTrimmed(kKeys + "dev-release-seed.b64")).value());
  // The foreign signature has the correct 64-byte size, so the refusal comes from verification
  // itself.
  std::string foreign = m.Sign(*other).value();
  EXPECT_EQ(VerifyWithKey(m, crypto::Base64Decode(ReadTrimmed(kKeys + "dev-manifest-pub.b64")).value(), foreign)
                .error()
                .message(),
            "manifest signature does not verify against vendor public key");

  Manifest changed = Build({});
  changed.Privileges += ".";
  // Appending to Privileges changes the signing bytes, so the signature made over the unchanged
  // manifest no longer verifies.
  EXPECT_EQ(VerifyWithKey(changed, DevPrivateKey().substr(32), good).error().message(),
            "manifest signature does not verify against vendor public key");

  // Sign checks the key length before signing, so a bare 32-byte seed is refused.
  EXPECT_EQ(m.Sign(DevPrivateKey().substr(0, 32)).error().message(), "invalid private key size 32 (want 64)");
  EXPECT_EQ(m.Sign(std::string(48, 'k')).error().message(), "invalid private key size 48 (want 64)");
}

// The committed manifest.sig matches the manifest this build produces.
TEST(Signature, CompiledInSignatureVerifies) {
  if (!CompiledKeyIsDevelopmentKey()) GTEST_SKIP() << "built with a non-development manifest key";
  ASSERT_FALSE(CompiledSignature().empty());
  // The compiled text keeps its final line feed, so verification must trim it.
  EXPECT_EQ(CompiledSignature().back(), '\n');
  // Non-default installation values still verify, because every one of them is blanked in the
  // signed form.
  auto st = Build({"0.0.0.0", 1, "/a", "/b"}).Verify();
  EXPECT_TRUE(st) << st.error().message();
}

TEST(Map, GenericObjectWithFloatNumbers) {
  auto map = Build({"127.0.0.1", 10061, "/d", std::nullopt}).Map();
  ASSERT_TRUE(map);
  // Map passes through generic decoding, so numbers come back as floating point.
  EXPECT_TRUE((*map)["manifest_version"].is_number_float());
  EXPECT_EQ((*map)["manifest_version"].get<double>(), 1.0);
  EXPECT_EQ((*map)["listens"][0]["addr"], "127.0.0.1:10061");
  EXPECT_TRUE((*map)["log_paths"].is_null());
  EXPECT_EQ((*map)["diagnostics_reads"].size(), 4u);
  // Members are sorted, so agent_version comes first alphabetically.
  EXPECT_EQ(map->begin().key(), "agent_version");  // members sorted like a decoded map
  // A floating-point 1.0 is still written as 1.
  EXPECT_EQ(DumpCompact(*map).find(R"("manifest_version":1,)") != std::string::npos, true);
}

TEST(Version, DefaultsToDevAndFollowsProgram) {
  // The version is process-wide. The test restores "dev" so that later tests see the default.
  EXPECT_EQ(AgentVersion(), "dev");
  SetAgentVersion("1.0.0");
  EXPECT_EQ(Build({}).AgentVersion, "1.0.0");
  SetAgentVersion("dev");
}

}  // namespace
}  // namespace tq::manifest

namespace tq::manifest {
namespace {

TEST(Current, FollowsConfigurationAndPlatform) {
  // With no configuration, Current uses the default listen address; with no platform, both
  // directory members stay null.
  Manifest none = Current(nullptr, nullptr);
  EXPECT_EQ((*none.Listens)[0].addr, "127.0.0.1:10061");
  EXPECT_TRUE(none.ToJSON()["data_paths"].is_null());
  EXPECT_TRUE(none.ToJSON()["log_paths"].is_null());

  config::Config cfg = config::Default();
  cfg.Agent.ListenPort = 20061;
  PlatformDirs dirs{"/var/lib/tq-agent", "/var/log/tq-agent"};
  Manifest m = Current(&cfg, &dirs);
  EXPECT_EQ((*m.Listens)[0].addr, "127.0.0.1:20061");
  EXPECT_EQ(*m.DataPaths, std::vector<std::string>{"/var/lib/tq-agent"});
  EXPECT_EQ(*m.LogPaths, std::vector<std::string>{"/var/log/tq-agent"});
  // Configuration and directories touch only blanked members, so the signed form matches the bare
  // default.
  EXPECT_EQ(m.SigningBytes().value(), none.SigningBytes().value());

  auto host = platform::NewPlatform();
  Manifest h = Current(&cfg, host.get());
  EXPECT_EQ(*h.DataPaths, std::vector<std::string>{host->DataDir()});
  EXPECT_EQ(*h.LogPaths, std::vector<std::string>{host->LogDir()});
  // The cast selects the Platform overload; a null Platform pointer leaves the directories unset.
  EXPECT_FALSE(Current(&cfg, static_cast<const platform::Platform*>(nullptr)).DataPaths);
}

}  // namespace
}  // namespace tq::manifest
