/*
 * Checks killXorgOnDisplay against fake X servers: /bin/sh children whose argv[0] reads Xorg and
 * whose command line ends with the display. A polite one must end by SIGTERM, and one that ignores
 * TERM must end by SIGKILL after the grace period. A bystander on :73910 must survive a stop of
 * :7391, and an unmatched or non-colon display must fail.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/agent/stop_session.h"

namespace tq::agent {
namespace {

using namespace std::chrono_literals;

// A process that looks like the X server of `display`: argv[0] "Xorg" and
// the display among its arguments.
pid_t fakeXorg(const char* display, bool ignoreTerm) {
  // trap '' TERM makes the shell ignore SIGTERM, which leaves only the SIGKILL path.
  const char* script = ignoreTerm ? "trap '' TERM; while :; do sleep 0.05; done" : "while :; do sleep 0.05; done";
  pid_t pid = fork();
  if (pid == 0) {
    const char* argv[] = {"Xorg", "-c", script, display, nullptr};
    execv("/bin/sh", const_cast<char* const*>(argv));
    _exit(127);
  }
  // Wait until the exec has happened and the command line reads as Xorg.
  for (int i = 0; i < 200; ++i) {
    // Polls up to 200 times at 5 ms, about one second; the pid is returned even if the Xorg
    // command line never shows.
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r");
    char buf[8] = {};
    if (f) {
      size_t n = fread(buf, 1, 4, f);
      fclose(f);
      if (n == 4 && std::string(buf, 4) == "Xorg") break;
    }
    usleep(5000);
  }
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // Returns the terminating signal, or -1 when the child exited normally.
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(KillXorgOnDisplayTest, TermThenKillAfterGrace) {
  pid_t polite = fakeXorg(":7391", false);
  pid_t stubborn = fakeXorg(":7392", true);
  pid_t bystander = fakeXorg(":73910", false);  // another display, similar name

  auto killed = killXorgOnDisplay(":7391", 500ms);
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_EQ(*killed, std::vector<int>{polite});
  EXPECT_EQ(reap(polite), SIGTERM);

  auto start = std::chrono::steady_clock::now();
  killed = killXorgOnDisplay(":7392", 100ms);
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_EQ(*killed, std::vector<int>{stubborn});
  EXPECT_EQ(reap(stubborn), SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  EXPECT_EQ(kill(bystander, 0), 0) << "a different display was hit";
  kill(bystander, SIGKILL);
  reap(bystander);

  auto none = killXorgOnDisplay(":7393", 10ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no Xorg process serves display :7393");
  EXPECT_FALSE(killXorgOnDisplay("wts:2", 10ms));
}

}  // namespace
}  // namespace tq::agent
