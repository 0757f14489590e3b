/*
 * Maps each TestProgram value to its binary under TQ_TESTPROGS_DIR, a directory fixed when the
 * file is compiled. The switch covers every enumerator.
 */
#include "tests/support/programs.h"

namespace tq::testsupport {

std::string TestProgramPath(TestProgram program) {
  const std::string dir = TQ_TESTPROGS_DIR;
  switch (program) {
    case TestProgram::kHang:
      return dir + "/tq-test-hang";
    case TestProgram::kFailAtStart:
      return dir + "/tq-test-fail-start";
    case TestProgram::kVersionCurrent:
      return dir + "/tq-test-version-current";
    case TestProgram::kVersionWrong:
      return dir + "/tq-test-version-wrong";
    case TestProgram::kUpdaterState:
      return dir + "/tq-test-updater-state";
    case TestProgram::kCredentialsWriter:
      return dir + "/tq-test-credentials-writer";
  }
  // Reached only for a value outside the enumerators. The path it gives names no built program.
  return dir + "/unknown";
}

}  // namespace tq::testsupport
