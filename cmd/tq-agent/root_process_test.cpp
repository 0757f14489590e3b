// The built tq-agent's root command: version, help and argument errors.
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tq-agent/texts.h"
#include "tests/support/procs.h"

namespace tq::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int code;
  std::string out, err;
};

Outcome runBinary(const std::string& args) {
  auto r = testsupport::RunShell("'" + testsupport::BinDir() + "/tq-agent' " + args);
  return {r.code, r.out, r.err};
}

TEST(Binary, VersionHelpAndErrors) {
  if (std::getenv("TQ_BIN_DIR") == nullptr) GTEST_SKIP() << "run through ctest";
  for (const char* flag : {"--version", "-v"}) {
    Outcome r = runBinary(flag);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "tq-agent version 1.0.0 (linux/amd64)\n");
  }

  Outcome help = runBinary("");
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, StartsWith(std::string(texts::kRootLong)));
  EXPECT_THAT(help.out, HasSubstr("--config string"));
  EXPECT_EQ(help.err, "");

  Outcome unknown = runBinary("frobnicate");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "Error: unknown command \"frobnicate\" for \"tq-agent\"\n");
  EXPECT_EQ(unknown.out, "");

  Outcome flag = runBinary("--frobnicate");
  EXPECT_EQ(flag.code, 1);
  EXPECT_EQ(flag.err, "Error: unknown flag: --frobnicate\n");
}

}  // namespace
}  // namespace tq::cli
