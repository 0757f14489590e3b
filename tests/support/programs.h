// Small child programs for tests that need a process to behave in one plain
// way. They are built into build/bin/testprogs with tq_testsupport.
#pragma once

#include <string>

namespace tq::testsupport {

enum class TestProgram {
  kHang,               // idles, whatever its arguments, until killed
  kFailAtStart,        // exits 3 at once, with a line on stderr
  kVersionCurrent,     // --version prints "tq-agent version <this build> (linux/amd64)"; else idles
  kVersionWrong,       // the same with version 0.0.0-wrong (TQ_TEST_VERSION overrides both)
  kUpdaterState,       // <dir> <count|loop>: increments the update state through its own StateStore
  kCredentialsWriter,  // <data dir>: rewrites credentials.json through SaveIfCurrent until killed
};

// The program's absolute path.
std::string TestProgramPath(TestProgram program);

}  // namespace tq::testsupport
