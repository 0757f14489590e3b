// Each test program behaves as its name says when started through the runner.
#include "tests/support/programs.h"

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/proc.h"
#include "internal/base/version.h"
#include "tests/support/procs.h"

namespace tq::testsupport {
namespace {

TEST(TestPrograms, HangRunsUntilKilledWhateverItsArguments) {
  // Even with --version this program keeps running. Wait(300ms) returns nullopt while the process
  // is alive.
  Child c({TestProgramPath(TestProgram::kHang), "--version"});
  ASSERT_TRUE(c.started()) << c.startError();
  EXPECT_FALSE(c.Wait(300ms));
  ASSERT_TRUE(c.Signal(SIGKILL));
  auto r = c.Wait(10s);
  ASSERT_TRUE(r);
  // The process ends only through the signal, and the result reports which one.
  EXPECT_EQ(r->signal, SIGKILL);
}

TEST(TestPrograms, FailAtStartExitsNonZeroAtOnce) {
  auto r = RunProcess(Context::Background(), {TestProgramPath(TestProgram::kFailAtStart)}, {.timeout = 10s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  // RunProcess's output includes stderr, so the program's single stderr line is the entire output.
  EXPECT_EQ(r->output, "tq-test-fail-start: cannot start\n");
}

TEST(TestPrograms, VersionProgramsAnswerVersionAndOtherwiseIdle) {
  struct Case {
    TestProgram program;
    std::string env;  // TQ_TEST_VERSION, when set
    std::string line;
  };
  const Case cases[] = {
      {TestProgram::kVersionCurrent, "", "tq-agent version " + std::string(kVersion) + " (linux/amd64)\n"},
      {TestProgram::kVersionWrong, "", "tq-agent version 0.0.0-wrong (linux/amd64)\n"},
      {TestProgram::kVersionWrong, "9.9.9", "tq-agent version 9.9.9 (linux/amd64)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RunOptions o;
    o.timeout = 10s;
    if (!c.env.empty()) o.env = {{"TQ_TEST_VERSION", c.env}};
    auto r = RunProcess(Context::Background(), {TestProgramPath(c.program), "--version"}, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->output, c.line);

    // Without --version each program idles until signalled. It has no SIGTERM handler, so SIGTERM
    // itself is reported as the cause of the exit.
    Child idle({TestProgramPath(c.program)});
    ASSERT_TRUE(idle.started()) << idle.startError();
    EXPECT_FALSE(idle.Wait(300ms));
    ASSERT_TRUE(idle.Signal(SIGTERM));
    auto ended = idle.Wait(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGTERM);
  }
}

}  // namespace
}  // namespace tq::testsupport
