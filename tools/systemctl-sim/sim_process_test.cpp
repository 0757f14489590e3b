// tq-systemctl-sim as the programs see it: unit files in, systemctl's answers
// and exit codes out, real processes in between.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/procs.h"
#include "tests/support/programs.h"

namespace tq::testsupport {
namespace {

class SystemctlSim : public ::testing::Test {
 protected:
  std::string sim() const { return BinDir() + "/tq-systemctl-sim"; }
  ShellResult ctl(const std::string& args) {
    return RunShell("TQ_AGENT_ROOT=" + root_.path() + " " + sim() + " " + args);
  }
  void unit(const std::string& name, const std::string& body) {
    WriteFile(root_.path() + "/etc/systemd/system/" + name, body);
  }
  std::string prop(const std::string& u, const std::string& p) {
    auto r = ctl("show --value --property=" + p + " -- " + u);
    return std::string(r.out.substr(0, r.out.find('\n')));
  }
  AgentRoot root_;
};

TEST_F(SystemctlSim, MissingUnitAnswersAsSystemd) {
  auto r = ctl("start nope");
  EXPECT_EQ(r.code, 5);
  EXPECT_NE(r.err.find("Unit nope.service not found."), std::string::npos) << r.err;
  EXPECT_EQ(ctl("stop nope.service").code, 5);
  EXPECT_EQ(prop("nope", "LoadState"), "not-found");
  auto a = ctl("is-active nope");
  EXPECT_EQ(a.code, 3);
  EXPECT_EQ(a.out, "inactive\n");
  EXPECT_EQ(ctl("is-enabled nope").code, 1);
}

TEST_F(SystemctlSim, RunsStopsAndEnables) {
  unit("a.service", "[Unit]\nDescription=A\n[Service]\nExecStart=" + TestProgramPath(TestProgram::kHang) +
                        "\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(ctl("daemon-reload").code, 0);
  EXPECT_EQ(ctl("is-enabled a").out, "disabled\n");
  EXPECT_EQ(ctl("enable a").code, 0);
  EXPECT_EQ(ctl("is-enabled a").out, "enabled\n");
  ASSERT_EQ(ctl("start a").code, 0);
  EXPECT_EQ(ctl("is-active a").out, "active\n");
  int pid = std::stoi(prop("a", "MainPID"));
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(ProcessAlive(pid));
  ASSERT_EQ(ctl("stop a").code, 0);
  EXPECT_EQ(prop("a", "ActiveState"), "inactive");
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }, 2000ms));
  EXPECT_EQ(ctl("disable a").code, 0);
  EXPECT_EQ(ctl("is-enabled a").out, "disabled\n");
}

// A test that removes its root without stopping its units must not leave
// the supervisor and the service running behind it.
TEST_F(SystemctlSim, RemovedRootStopsItsUnits) {
  AgentRoot other;
  WriteFile(other.path() + "/etc/systemd/system/b.service",
            "[Service]\nExecStart=" + TestProgramPath(TestProgram::kHang) + "\nRestart=always\n");
  auto run = [&](const std::string& args) {
    return RunShell("TQ_AGENT_ROOT=" + other.path() + " " + sim() + " " + args);
  };
  ASSERT_EQ(run("start b").code, 0);
  auto pid = run("show --value --property=MainPID b");
  int main = std::stoi(pid.out);
  // The supervisor is the main process's parent.
  int supervisor = std::stoi(RunShell("ps -o ppid= -p " + std::to_string(main)).out);
  ASSERT_TRUE(ProcessAlive(main));
  ASSERT_EQ(RunShell("rm -rf " + other.path()).code, 0);
  // Queries on a root make no directories there (the agent's own queries
  // run while a test removes its root); a teardown's late stop fails instead
  // of making the root again. Either would hide the removal from the
  // supervisor.
  const std::string bare = other.path() + "-bare";
  std::filesystem::create_directory(bare);
  EXPECT_EQ(RunShell("TQ_AGENT_ROOT=" + bare + " " + sim() + " is-active b").code, 3);
  EXPECT_TRUE(std::filesystem::is_empty(bare));
  std::filesystem::remove_all(bare);
  EXPECT_NE(run("stop b").code, 0);
  EXPECT_FALSE(std::filesystem::exists(other.path()));
  // The unit's program, still running, writes its state again: a new
  // directory by the root's name is not the machine that was removed.
  std::filesystem::create_directories(other.path() + "/var/lib/tq-agent");
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(main) && !ProcessAlive(supervisor); }, 10000ms));
}

TEST_F(SystemctlSim, RestartsOnFailureAndKillsAfterStopTimeout) {
  unit("f.service", "[Service]\nExecStart=" + TestProgramPath(TestProgram::kFailAtStart) +
                        "\nRestart=on-failure\nRestartSec=100ms\n");
  ASSERT_EQ(ctl("start --no-block f").code, 0);
  EXPECT_TRUE(WaitUntil([&] { return std::stoi("0" + prop("f", "NRestarts")) >= 2; }, 5000ms));
  EXPECT_EQ(prop("f", "ExecMainStatus"), "3");
  EXPECT_EQ(ctl("stop f").code, 0);
  EXPECT_EQ(prop("f", "ActiveState"), "inactive");

  // A program that ignores SIGTERM is killed once TimeoutStopSec passes.
  unit("t.service",
       "[Service]\nExecStart=/bin/sh -c \"trap '' TERM; while :; do sleep 0.1; done\"\nTimeoutStopSec=1\n");
  ASSERT_EQ(ctl("start t").code, 0);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ctl("stop t").code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);
  EXPECT_EQ(prop("t", "ActiveState"), "inactive");

  // A notify unit that never says READY=1 fails its start.
  unit("n.service",
       "[Service]\nType=notify\nExecStart=" + TestProgramPath(TestProgram::kHang) + "\nTimeoutStartSec=1\n");
  auto r = ctl("start n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Job for n.service failed"), std::string::npos) << r.err;
  EXPECT_EQ(prop("n", "ActiveState"), "failed");
  EXPECT_EQ(prop("n", "Result"), "timeout");
}

// Between the stop and the start of a queued restart the unit is inactive;
// its Job says the start is still coming, as systemd's does.
TEST_F(SystemctlSim, QueuedRestartShowsItsJobUntilTheUnitIsBack) {
  unit("r.service",
       "[Service]\nExecStart=/bin/sh -c \"trap 'sleep 0.7; exit 0' TERM; while :; do sleep 0.05; done\"\n");
  ASSERT_EQ(ctl("start r").code, 0);
  EXPECT_EQ(prop("r", "Job"), "");
  auto before = prop("r", "MainPID");
  ASSERT_EQ(ctl("restart --no-block r").code, 0);
  EXPECT_NE(prop("r", "Job"), "");
  EXPECT_TRUE(WaitUntil([&] { return prop("r", "Job").empty(); }, 10000ms));
  EXPECT_EQ(prop("r", "ActiveState"), "active");
  EXPECT_NE(prop("r", "MainPID"), before);
  EXPECT_EQ(ctl("stop r").code, 0);
}

TEST_F(SystemctlSim, OneshotStartWaitsUnlessNoBlock) {
  unit("o.service", "[Service]\nType=oneshot\nExecStart=/bin/sh -c \"sleep 0.5; exit 0\"\n");
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(ctl("start --no-block o").code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 400ms);
  EXPECT_EQ(prop("o", "ActiveState"), "activating");
  EXPECT_TRUE(WaitUntil([&] { return prop("o", "ActiveState") == "inactive"; }, 3000ms));
  ASSERT_EQ(ctl("start o").code, 0);
  EXPECT_EQ(prop("o", "ActiveState"), "inactive");
  EXPECT_EQ(prop("o", "Result"), "success");
}

}  // namespace
}  // namespace tq::testsupport
