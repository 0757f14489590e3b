// Test fixture pieces shared by the packages' unit tests: a fresh directory
// per test (removed afterwards), TQ_AGENT_ROOT pointed at it for tests that
// relocate every system path, and whole-file helpers.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/env.h"

namespace tq::testsupport {

// The whole file, or "" when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the whole file, creating its parent directories.
inline void WriteText(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The permission bits, or 0 when the file is missing.
inline unsigned FileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A fresh directory named <prefix>-XXXXXX, removed with everything in it.
// path() is empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tq-test",
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (MakeUniqueDir(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // A test may have taken its own permissions away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  bool ok() const { return !path_.empty(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Hands the directory over: it stays on disk.
  std::string release() { return std::exchange(path_, std::filesystem::path()).string(); }

 private:
  std::filesystem::path path_;
};

// Sets TQ_AGENT_ROOT for its lifetime and unsets it afterwards.
class ScopedAgentRoot {
 public:
  explicit ScopedAgentRoot(const std::string& root) { SetEnv("TQ_AGENT_ROOT", root); }
  ~ScopedAgentRoot() { UnsetEnv("TQ_AGENT_ROOT"); }
  ScopedAgentRoot(const ScopedAgentRoot&) = delete;
  ScopedAgentRoot& operator=(const ScopedAgentRoot&) = delete;
};

// Base fixture owning root_, a fresh directory named <prefix>-XXXXXX.
class TempRootTest : public ::testing::Test {
 protected:
  // Call from SetUp; a directory that cannot be made fails the test.
  void MakeRoot(std::string_view prefix, const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    TempDir dir(prefix, base);
    ASSERT_TRUE(dir.ok());
    root_ = dir.release();
  }
  // Relocates every system path below root_ until the test ends.
  void UseRootAsAgentRoot() { agentRoot_.emplace(root_); }

  void TearDown() override {
    agentRoot_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  static std::string read(const std::string& path) { return ReadText(path); }
  static void write(const std::string& path, const std::string& data) { WriteText(path, data); }
  static unsigned mode(const std::string& path) { return FileMode(path); }

  std::string root_;

 private:
  std::optional<ScopedAgentRoot> agentRoot_;
};

}  // namespace tq::testsupport
