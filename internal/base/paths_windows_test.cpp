/*
 * Checks the built-in Windows locations and their relocation under TQ_AGENT_ROOT, where each
 * built-in path loses its drive letter.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/base/paths.h"
#include "tests/support/env.h"

namespace tq {
namespace {

using testsupport::SetEnv;
using testsupport::UnsetEnv;

TEST(PathsWindows, BuiltInLocationsAndRelocation) {
  // Cleared first so the built-in values are checked whatever the environment holds, and cleared
  // again at the end so later tests see no root.
  UnsetEnv("TQ_AGENT_ROOT");
  EXPECT_EQ(DataDir(), "C:\\ProgramData\\Veltano\\Agent\\");
  EXPECT_EQ(ConfigDir(), DataDir());
  EXPECT_EQ(DefaultConfigPath(), "C:\\ProgramData\\Veltano\\Agent\\config.yaml");
  EXPECT_EQ(LogDir(), "C:\\ProgramData\\Veltano\\Agent\\logs");
  EXPECT_EQ(TQServiceDir(), "C:\\Program Files\\Veltano\\service");
  EXPECT_EQ(SSOSocketPath(), "\\\\.\\pipe\\tq-agent-sso");

  // The drive goes; a trailing separator on the root is not doubled.
  for (const char* root : {"D:\\tmp\\r", "D:\\tmp\\r\\", "D:/tmp/r/"}) {
    SetEnv("TQ_AGENT_ROOT", root);
    // The expected prefix is the root with its trailing separators trimmed, the same trimming the
    // code under test applies.
    std::string base = root;
    while (base.back() == '\\' || base.back() == '/') base.pop_back();
    EXPECT_EQ(DataDir(), base + "\\ProgramData\\Veltano\\Agent\\") << root;
    EXPECT_EQ(LogDir(), base + "\\ProgramData\\Veltano\\Agent\\logs") << root;
    EXPECT_EQ(TQServiceDir(), base + "\\Program Files\\Veltano\\service") << root;
    EXPECT_EQ(SSOSocketPath(), "\\\\.\\pipe\\tq-agent-sso");
  }
  UnsetEnv("TQ_AGENT_ROOT");
}

}  // namespace
}  // namespace tq
