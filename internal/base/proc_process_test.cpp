/*
 * Runs real programs through RunProcess and Process. It checks exit codes, signals, captured
 * output, environment, working directory and lookup errors, and that a timeout, a cancel or the
 * destructor kills the child's whole process group. ProcessAlive is checked against this process,
 * init, a reaped child and an unreaped zombie.
 */
#include "internal/base/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/wait.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Alive and not a zombie: an orphan killed with its group waits for init to
// reap it, which may take a while in a container.
bool Running(pid_t pid) {
  // Reads the state letter after the last ), like ProcessAlive; a missing or unreadable stat file
  // means gone.
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(st, s)) return false;
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

TEST(RunProcess, ExitCodesOutputAndEnvironment) {
  struct Case {
    std::vector<std::string> argv;
    RunOptions opts;
    int exit_code;
    int signal;
    std::string output;
    std::string exit_error;
  };
  RunOptions env_opts;
  // HOME is already inherited, so this checks that an override takes effect over an existing
  // variable.
  env_opts.env = {{"TQ_TEST_VAR", "v1"}, {"HOME", "/nowhere"}};
  RunOptions dir_opts;
  dir_opts.dir = "/";
  RunOptions small;
  small.max_output = 5;
  std::vector<Case> cases = {
      {{"true"}, {}, 0, 0, "", ""},
      {{"sh", "-c", "exit 3"}, {}, 3, 0, "", "exit status 3"},
      // stdout and stderr share one pipe, so the order of writes is kept.
      {{"sh", "-c", "echo out1; echo err1 >&2; echo out2"}, {}, 0, 0, "out1\nerr1\nout2\n", ""},
      {{"sh", "-c", "echo $TQ_TEST_VAR $HOME"}, env_opts, 0, 0, "v1 /nowhere\n", ""},
      {{"pwd"}, dir_opts, 0, 0, "/\n", ""},
      {{"sh", "-c", "kill -TERM $$"}, {}, -1, SIGTERM, "", "signal: terminated"},
      // Output beyond the cap is drained (the writer does not block) and dropped.
      {{"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x; echo done >&2"}, small, 0, 0, "xxxxx", ""},
      // stdin is /dev/null: cat ends at once.
      {{"cat"}, {}, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto r = RunProcess(Context::Background(), c.argv, c.opts);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->output, c.output);
    // Only the case with max_output 5 overflows; every other case must report no truncation.
    EXPECT_EQ(r->truncated, c.opts.max_output == 5);
    auto e = r->ExitError();
    EXPECT_EQ(e ? e->message() : "", c.exit_error);
  }
}

TEST(RunProcess, MissingProgramAndDirectory) {
  // A bare name goes through the PATH search, whose failure must stay matchable as
  // ErrExecNotFound.
  auto r = RunProcess(Context::Background(), {"tq-no-such-program"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exec: \"tq-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(Is(r.error(), ErrExecNotFound));

  // A name with a slash skips the search, so the failure comes from posix_spawn and must match
  // ErrNotExist.
  r = RunProcess(Context::Background(), {"/nonexistent/tq-prog"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "fork/exec /nonexistent/tq-prog: no such file or directory");
  EXPECT_TRUE(Is(r.error(), ErrNotExist));

  RunOptions o;
  o.dir = "/nonexistent-dir";
  // The program exists, so the ENOENT must be attributed to the missing directory.
  r = RunProcess(Context::Background(), {"true"}, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "chdir /nonexistent-dir: no such file or directory");
}

TEST(RunProcess, TimeoutAndCancelKillTheWholeGroup) {
  auto dir = std::filesystem::temp_directory_path() / ("tq-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto pidfile = (dir / "child.pid").string();
  // The shell forks a grandchild sleep and records its pid; both must die.
  std::vector<std::string> argv = {"sh", "-c", "sleep 30 & echo $! > " + pidfile + "; wait"};

  RunOptions o;
  o.timeout = 300ms;
  auto start = Clock::now();
  auto r = RunProcess(Context::Background(), argv, o);
  // The 3s bound shows the 300ms deadline cut the 30s sleep short.
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  pid_t grandchild = 0;
  // The shell writes the pid file at once, well before the deadline. The grandchild shares the
  // shell's process group, so the group kill must reach it.
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Polled, because the killed orphan may linger as a zombie until init reaps it.
  EXPECT_TRUE(WaitUntil([&] { return !Running(grandchild); }, 1s));

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  start = Clock::now();
  r = RunProcess(ctx, {"sleep", "30"});
  // The cancel after 100ms must end the run well before the sleep would.
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  t.join();
  std::filesystem::remove_all(dir);
}

TEST(ProcessAlive, SelfInitAndGone) {
  EXPECT_TRUE(ProcessAlive(getpid()));
  EXPECT_TRUE(ProcessAlive(1));  // EPERM for non-root still means alive
  EXPECT_FALSE(ProcessAlive(0));
  auto p = Process::Start({"true"});
  ASSERT_TRUE(p.has_value());
  pid_t pid = p->pid();
  ASSERT_TRUE(p->Wait(Context::Background()).has_value());
  // Wait has reaped the child, so its pid no longer names a live process.
  EXPECT_FALSE(ProcessAlive(pid));

  // Exited but not yet reaped: a zombie is gone already.
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping, leaving a zombie for ProcessAlive to see.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(ProcessAlive(zombie));
  // Reaps the zombie so the test leaves nothing behind.
  ASSERT_EQ(waitpid(zombie, nullptr, 0), zombie);
}

TEST(Process, SignalWaitCancelAndDestructorKills) {
  auto p = Process::Start({"sleep", "30"});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(ProcessAlive(p->pid()));

  // Wait honours its context and leaves the child running.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  // The 50ms deadline ends Wait while sleep 30 is still running.
  auto w = p->Wait(ctx);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(ProcessAlive(p->pid()));

  ASSERT_TRUE(p->Signal(SIGTERM).has_value());
  auto r = p->Wait(Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal, SIGTERM);
  // Once the child is reaped, Signal refuses rather than signal a pid that may be reused.
  EXPECT_FALSE(p->Signal(SIGTERM).has_value());  // already reaped

  pid_t pid;
  {
    auto q = Process::Start({"sleep", "30"});
    ASSERT_TRUE(q.has_value());
    pid = q->pid();
  }
  // Destroying q at the end of the block killed and reaped it, so not even a zombie remains.
  EXPECT_FALSE(ProcessAlive(pid));  // killed and reaped by the destructor
  cancel();

  auto dir = std::filesystem::temp_directory_path() / ("tq-proc-out-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  StartOptions so;
  so.output = StartOptions::Output::kFile;
  so.output_file = (dir / "out.log").string();
  so.env = {{"TQ_X", "42"}};
  // A nonzero exit and an echoed override check both the exit code and that the environment
  // reaches a child whose output goes to a file.
  auto e = Process::Start({"sh", "-c", "echo x=$TQ_X; exit 7"}, so);
  ASSERT_TRUE(e.has_value());
  auto er = e->Wait(Context::Background());
  ASSERT_TRUE(er.has_value());
  EXPECT_EQ(er->exit_code, 7);
  std::string line;
  // sh has written its line before exiting and Wait returns only after the exit, so the file
  // already holds the line.
  std::getline(std::ifstream(so.output_file), line);
  EXPECT_EQ(line, "x=42");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tq
