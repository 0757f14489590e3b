/*
 * Checks the Linux fixed paths with TQ_AGENT_ROOT unset, empty and set. A scoped guard restores
 * the variable's earlier value, so no test leaks its root into another.
 */
#include "internal/base/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/env.h"

namespace tq {
namespace {

// Overrides TQ_AGENT_ROOT for one scope: a null value unsets it, and the destructor puts back the
// saved value or unsets it again.
class RootEnv {
 public:
  explicit RootEnv(const char* value) {
    if (const char* old = std::getenv("TQ_AGENT_ROOT")) saved_ = old;
    if (value) {
      testsupport::SetEnv("TQ_AGENT_ROOT", value);
    } else {
      testsupport::UnsetEnv("TQ_AGENT_ROOT");
    }
  }
  ~RootEnv() {
    if (saved_) {
      testsupport::SetEnv("TQ_AGENT_ROOT", *saved_);
    } else {
      testsupport::UnsetEnv("TQ_AGENT_ROOT");
    }
  }

 private:
  // Empty when the variable was unset at construction, which the destructor turns back into an
  // unset variable.
  std::optional<std::string> saved_;
};

TEST(Paths, DefaultsWithoutRoot) {
  // Null and the empty string must both behave as no root at all.
  for (const char* root : {static_cast<const char*>(nullptr), ""}) {
    RootEnv env(root);
    EXPECT_EQ(SystemPath("/var/lib/tq-agent/x"), "/var/lib/tq-agent/x");
    EXPECT_EQ(DataDir(), "/var/lib/tq-agent");
    EXPECT_EQ(ConfigDir(), "/etc/tq-agent");
    EXPECT_EQ(DefaultConfigPath(), "/etc/tq-agent/config.yaml");
    EXPECT_EQ(LogDir(), "/var/log/tq-agent");
    EXPECT_EQ(TQServiceDir(), "/opt/veltano/service");
    EXPECT_EQ(SSOSocketPath(), "/run/tq-agent/sso.sock");
    EXPECT_EQ(UnitDir(), "/etc/systemd/system");
  }
}

TEST(Paths, RelocatedUnderRoot) {
  // Trailing slashes on the root, one or several, are trimmed, so all three roots give identical
  // results.
  for (const char* root : {"/tmp/r", "/tmp/r/", "/tmp/r//"}) {
    RootEnv env(root);
    EXPECT_EQ(SystemPath("/var/lib/tq-agent/versions"), "/tmp/r/var/lib/tq-agent/versions") << root;
    EXPECT_EQ(DataDir(), "/tmp/r/var/lib/tq-agent");
    EXPECT_EQ(ConfigDir(), "/tmp/r/etc/tq-agent");
    EXPECT_EQ(DefaultConfigPath(), "/tmp/r/etc/tq-agent/config.yaml");
    EXPECT_EQ(LogDir(), "/tmp/r/var/log/tq-agent");
    EXPECT_EQ(TQServiceDir(), "/tmp/r/opt/veltano/service");
    EXPECT_EQ(SSOSocketPath(), "/tmp/r/run/tq-agent/sso.sock");
    EXPECT_EQ(UnitDir(), "/tmp/r/etc/systemd/system");
  }
  // A root of "/" relocates nothing.
  RootEnv env("/");
  EXPECT_EQ(DataDir(), "/var/lib/tq-agent");
}

}  // namespace
}  // namespace tq
