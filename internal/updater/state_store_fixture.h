// The state-store tests' fixture: a fresh root per test, memory-backed when
// available (the tests are about exclusion and atomicity, and disk flushes
// shared with other jobs only slow them down).
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/updater/state_store.h"
#include "tests/support/temp_root.h"

namespace tq::updater {

class StateStoreFixture : public testsupport::TempRootTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    ASSERT_NO_FATAL_FAILURE(MakeRoot("tq-state", base));
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(root_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static Status increment(State& s) {
    ++s.ConsecutiveFailures;
    return Ok();
  }
};

}  // namespace tq::updater
