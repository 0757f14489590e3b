// explain and manifest-sign through their bodies; the built binary is in
// manifest_commands_process_test.cpp.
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
#include "tests/support/temp_root.h"

namespace tq::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void Put(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }

using testsupport::TempDir;

struct CmdRun {
  int code;
  std::string out, err;
};

// Calls runExplain directly with in-memory streams; the call itself must succeed, and a failed
// call shows up as exit code -1.
CmdRun Explain(ExplainOptions opts, const std::string& config, std::string_view sig) {
  std::ostringstream out, err;
  auto r = runExplain(opts, config, sig, out, err);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return {r ? *r : -1, out.str(), err.str()};
}

TEST(Explain, UnsignedBuildReportsAbsent) {
  // An empty signature is reported as ABSENT; with --verify this goes to stderr and exits 1.
  CmdRun v = Explain({.verify = true}, "/nonexistent/config.yaml", "");
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.out, "");
  EXPECT_EQ(v.err, "manifest signature: ABSENT (run 'tq-agent manifest-sign')\n");

  // --json does not soften --verify: the exit code and stderr stay the same.
  CmdRun both = Explain({.json = true, .verify = true}, "/nonexistent/config.yaml", "");
  EXPECT_EQ(both.code, 1);
  EXPECT_EQ(both.err, v.err);

  // A signature of only a newline also counts as absent; without --verify the JSON report still
  // exits 0.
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
  // Unparsable YAML: explain notes the error on stderr and falls back to default settings.
  Put(dir / "config.yaml", "agent: [\n");
  // "AAAA" decodes to 3 bytes, so verification fails on the size check rather than on the
  // signature itself.
  CmdRun v = Explain({.verify = true}, (dir / "config.yaml").string(), "AAAA");
  EXPECT_EQ(v.code, 1);
  EXPECT_THAT(v.err, StartsWith("note: config not loaded (parsing config file " + (dir / "config.yaml").string()));
  EXPECT_THAT(v.err, HasSubstr("); showing defaults\nmanifest signature: FAIL (invalid signature size 3 (want 64))\n"));

  CmdRun text = Explain({}, (dir / "config.yaml").string(), "AAAA");
  // 10061 is the listen port shown when the defaults are used.
  EXPECT_THAT(text.out, HasSubstr("  - 127.0.0.1:10061 — "));
  EXPECT_THAT(text.out, HasSubstr("Подпись манифеста: НЕ ПРОШЛА (invalid signature size 3 (want 64))\n"));

  // A valid config overriding listen_port must appear in the JSON address, with nothing on stderr.
  Put(dir / "config.yaml", "agent:\n  listen_port: 20555\n");
  CmdRun custom = Explain({.json = true}, (dir / "config.yaml").string(), "AAAA");
  EXPECT_EQ(custom.err, "");
  EXPECT_THAT(custom.out, HasSubstr("\"addr\": \"127.0.0.1:20555\""));
  EXPECT_THAT(custom.out, HasSubstr("\"verify_result\": \"fail\""));
}

TEST(ManifestSign, DefaultOutputFromSourceLocation) {
  // The fixed relative path internal/manifest/manifest.sig is appended only to an absolute source
  // directory; empty and relative ones are refused.
  EXPECT_EQ(defaultSignatureOutput("/src/tree").value(), "/src/tree/internal/manifest/manifest.sig");
  EXPECT_EQ(defaultSignatureOutput("").error().message(), "cannot resolve source path for default output");
  EXPECT_EQ(defaultSignatureOutput("tree").error().message(), "cannot resolve source path for default output");
  // What the build recorded: an absolute path to a real tree, whatever the
  // compiler cache does to __FILE__.
  EXPECT_TRUE(std::filesystem::path(BuildSourceDir()).is_absolute()) << BuildSourceDir();
  EXPECT_TRUE(std::filesystem::exists(defaultSignatureOutput(BuildSourceDir()).value())) << BuildSourceDir();
}

}  // namespace
}  // namespace tq::cli
