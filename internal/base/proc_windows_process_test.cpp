// RunProcess on Windows. The child is this test program itself, started in a
// mode chosen by TQ_PROC_CHILD (print its arguments, write a lot, hang), so
// the tests need no tool of the system beyond cmd.exe.
#include <windows.h>
// (after windows.h)
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/proc.h"
#include "internal/base/win32.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

// Returns the full path of the running test binary, converted to UTF-8. Because that path contains
// separators, lookPath uses it as given and does not search PATH.
std::string selfPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return win32::Narrow(std::wstring_view(buf, n));
}

// The child side: does nothing unless started by the tests below.
TEST(ProcWindowsChild, Run) {
  // The mode comes from the environment that mode() passes through RunOptions.env; in an ordinary
  // test run it is unset, so this test only skips.
  const char* mode = std::getenv("TQ_PROC_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "only runs as the child of the RunProcess tests";
  std::string m = mode;
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in \n, as the parent compares them
  // Sleeps far longer than the 300ms timeout or the 200ms cancel, so only ending the job stops it.
  if (m == "hang") std::this_thread::sleep_for(10min);
  if (m == "flood") {
    // 1000 lines of 1001 bytes each, about 1MB, far past the 4096-byte cap. The child can only
    // finish writing and exit if the parent keeps reading.
    std::string line(1000, 'x');
    for (int i = 0; i < 1000; ++i) std::cout << line << '\n';
  }
  if (m == "args") {
    int argc = 0;
    // Re-parses the command line that appendQuoted built. argv[0] is the program and argv[1] the
    // gtest filter, so the test's own arguments start at index 2.
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 2; i < argc; ++i) std::cout << '[' << win32::Narrow(argv[i]) << "]\n";
    LocalFree(argv);
  }
  std::cout.flush();
  // Exiting here skips gtest's summary, but its banner was already printed, which is why the
  // parent searches the output rather than comparing it whole. The code 7 shows that the exit
  // status is passed through.
  std::exit(m == "args" ? 7 : 0);
}

std::vector<std::string> child(const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {selfPath(), "--gtest_filter=ProcWindowsChild.Run"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunOptions mode(const std::string& m) {
  RunOptions o;
  // Only one override: buildEnv merges it into the inherited environment, so the child keeps PATH
  // and the rest.
  o.env = {{"TQ_PROC_CHILD", m}};
  return o;
}

TEST(RunProcessWindows, CapturesOutputAndExitCode) {
  // stdout and stderr share one pipe, so both words appear in output; their order is not checked.
  auto r = RunProcess(Context::Background(), {"cmd.exe", "/c", "echo out& echo err 1>&2& exit 3"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->output.find("out"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("err"), std::string::npos) << r->output;
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->ExitError()->message(), "exit status 3");
}

TEST(RunProcessWindows, ArgumentsArriveIntactAndEnvironmentIsPassed) {
  // Covers spaces, embedded quotes, trailing backslashes, an empty argument, a backslash before a
  // quote, and non-ASCII text. The brackets make the empty one visible as "[]".
  const std::vector<std::string> args = {"plain", "with space", "\"quoted\"", "back\\slash\\", "", "tail\\\"", "é"};
  auto r = RunProcess(Context::Background(), child(args), mode("args"));
  ASSERT_TRUE(r) << r.error().message();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_NE(r->output.find(want), std::string::npos) << r->output;
  EXPECT_EQ(r->exit_code, 7);
}

TEST(RunProcessWindows, OutputIsCappedAndTheRestDrained) {
  RunOptions o = mode("flood");
  o.max_output = 4096;
  auto r = RunProcess(Context::Background(), child(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output.size(), 4096u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunProcessWindows, MissingProgramIsExecNotFound) {
  // The name has no separator, so SearchPathW is used and fails.
  auto r = RunProcess(Context::Background(), {"tq-no-such-program-here"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrExecNotFound));
  EXPECT_EQ(r.error().message(), "exec: \"tq-no-such-program-here\": executable file not found in $PATH");
}

TEST(RunProcessWindows, TimeoutAndCancellationEndTheChild) {
  RunOptions o = mode("hang");
  o.timeout = 300ms;
  auto timed = RunProcess(Context::Background(), child(), o);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(Is(timed.error(), ErrDeadlineExceeded)) << timed.error().message();

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto cancelled = RunProcess(ctx, child(), mode("hang"));
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().message();
}

TEST(ProcessAliveWindows, OurselvesButNoPidZero) {
  EXPECT_TRUE(ProcessAlive(static_cast<pid_t>(GetCurrentProcessId())));
  // Rejected by the pid <= 0 check before any OpenProcess call.
  EXPECT_FALSE(ProcessAlive(0));
}

}  // namespace
}  // namespace tq
