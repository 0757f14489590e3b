// The agent as a system service under tq-systemctl-sim: install, enroll's
// liveness verdicts, uninstall and purge, with real processes throughout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/world.h"
#include "tests/support/programs.h"

namespace tq::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The service-manager simulator sits in the same build directory as the agent binaries.
std::string simPath() { return BinDir() + "/tq-systemctl-sim"; }

// tq-agent with the root's environment and `systemctl` as the service manager.
RunResult agentCmd(const AgentRoot& root, const std::vector<std::string>& args, const std::string& systemctl,
                   std::chrono::seconds limit = 90s, std::string program = "") {
  // A non-empty program replaces the default tq-agent, so the installed copy or the guard binary
  // can run with the same environment.
  std::vector<std::string> argv{program.empty() ? BinDir() + "/tq-agent" : program};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  // TQ_AGENT_ROOT points the agent at the temporary root, and TQ_AGENT_SYSTEMCTL picks the service
  // manager. Both spellings of the proxy variables are set empty so a proxy setting from the
  // test's environment is not passed on.
  opts.env = {{"TQ_AGENT_ROOT", root.path()},
              {"TQ_AGENT_SYSTEMCTL", systemctl},
              {"HTTP_PROXY", ""},
              {"HTTPS_PROXY", ""},
              {"http_proxy", ""},
              {"https_proxy", ""}};
  opts.timeout = limit;
  RunResult out;
  auto r = RunProcess(Context::Background(), argv, opts);
  // A process that could not be run reports exit code -1 with the error message as output, so
  // assertions on exitCode fail and print the reason.
  if (!r) return {-1, r.error().message()};
  return {r->exit_code, r->output};
}

std::string show(const AgentRoot& root, const std::string& unit, const std::string& prop) {
  // Queries one property through the sim under the same root. Only the first output line is kept,
  // so "active\n" compares equal to "active".
  auto r = RunShell("TQ_AGENT_ROOT=" + root.path() + " " + simPath() + " show --value -p " + prop + " " + unit);
  return r.out.substr(0, r.out.find('\n'));
}

std::string newToken(const World& w) {
  auto t = w.broker.Call("POST", "/admin/enrollment-tokens", Json::object());
  // Each later enroll needs a freshly minted token. An empty string is returned when the broker
  // call fails, which makes that enroll fail.
  return t ? (*t)["token"].get<std::string>() : "";
}

// Stops every unit the sim runs under the root, so nothing outlives the test.
void stopAll(const AgentRoot& root) {
  // The update guard is stopped before the agent. stderr and the result are ignored because either
  // unit may be missing or already stopped.
  for (const char* u : {"tq-agent-update", "tq-agent"})
    (void)RunShell("TQ_AGENT_ROOT=" + root.path() + " " + simPath() + " stop " + u + " 2>/dev/null");
}

TEST(ServiceE2E, EnrollVerdictsThroughTheServiceManager) {
  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  auto install = agentCmd(w.root, {"install"}, simPath());
  ASSERT_EQ(install.exitCode, 0) << install.output;
  EXPECT_THAT(install.output, HasSubstr("agent service registered"));
  EXPECT_THAT(install.output, HasSubstr("service installed successfully"));
  // Type=notify: active only once the agent said READY=1.
  EXPECT_TRUE(WaitUntil([&] { return show(w.root, "tq-agent", "ActiveState") == "active"; }, 10s));

  // Running before enroll: restarted onto the new credentials and held.
  auto ok = agentCmd(w.root, {"enroll", "--server", w.broker.url(), "--token", "tok-good-1", "--start-timeout", "30s"},
                     simPath());
  // With the service already running, enroll must see it up again on the new credentials within
  // the 30 s start timeout. The heartbeat reaching the broker confirms the agent is working.
  EXPECT_EQ(ok.exitCode, 0) << ok.output;
  EXPECT_THAT(ok.output,
              HasSubstr("tq-agent enroll: OK — учётные данные сохранены, служба tq-agent работает (Running)."));
  EXPECT_TRUE(w.waitRequests(kHeartbeat, 1, 15s));

  // A service that dies at once: the failure block and exit 1.
  const std::string unitFile = w.root.path() + "/etc/systemd/system/tq-agent.service";
  // Units are stopped before the unit file is rewritten, so the next start runs the failing
  // program.
  stopAll(w.root);
  // The unit now runs a test program that fails at start. The 4 s start timeout given below is
  // shorter than this 5 s restart delay.
  WriteFile(unitFile, "[Unit]\nDescription=Veltano VDI Agent\n[Service]\nType=notify\nExecStart=" +
                          TestProgramPath(TestProgram::kFailAtStart) + "\nRestart=on-failure\nRestartSec=5\n");
  auto bad = agentCmd(w.root, {"enroll", "--server", w.broker.url(), "--token", newToken(w), "--start-timeout", "4s"},
                      simPath());
  // Credentials are saved but the service is down, so enroll exits 1 and prints the unit's exit
  // details.
  EXPECT_EQ(bad.exitCode, 1) << bad.output;
  EXPECT_THAT(bad.output, HasSubstr("tq-agent enroll: учётные данные сохранены, НО СЛУЖБА tq-agent НЕ РАБОТАЕТ."));
  EXPECT_THAT(bad.output, HasSubstr("    Win32ExitCode=3"));
  EXPECT_THAT(bad.output, HasSubstr("Error: служба tq-agent не поднялась после enroll"));
  stopAll(w.root);

  // A service manager that answers nothing: the ВНИМАНИЕ line, exit 0.
  auto blind = agentCmd(w.root, {"enroll", "--server", w.broker.url(), "--token", newToken(w), "--start-timeout", "3s"},
                        "/bin/false");
  // With /bin/false as the service manager, every state query fails and liveness cannot be judged.
  // Enroll still exits 0 and prints the warning with the 3 s limit.
  EXPECT_EQ(blind.exitCode, 0) << blind.output;
  EXPECT_THAT(blind.output,
              HasSubstr("  ВНИМАНИЕ: живость службы подтвердить не удалось (за 3s ни один замер состояния службы не "
                        "удался"));
}

TEST(ServiceE2E, InstallTwiceThenUninstallThenPurge) {
  AgentRoot root;
  // A minimal config is written first, because purge must later leave it in place.
  WriteFile(root.configPath(), "logging:\n  level: info\n");
  // The guard binary is placed beside the data, as a package would.
  std::filesystem::create_directories(root.dataDir());
  // With the guard binary in the data dir, install registers the guard unit as well, as the next
  // assertions check.
  std::filesystem::copy_file(BinDir() + "/tq-agent-update", root.dataDir() + "/tq-agent-update");
  auto first = agentCmd(root, {"install"}, simPath());
  ASSERT_EQ(first.exitCode, 0) << first.output;
  EXPECT_THAT(first.output, HasSubstr("guard service registered"));
  EXPECT_THAT(first.output, HasSubstr("agent service started"));
  EXPECT_EQ(show(root, "tq-agent", "UnitFileState"), "enabled");
  EXPECT_EQ(show(root, "tq-agent-update", "Type"), "oneshot");
  EXPECT_TRUE(WaitUntil([&] { return show(root, "tq-agent", "ActiveState") == "active"; }, 10s));
  // The unit's environment reaches the agent: one malloc arena.
  std::ifstream environ("/proc/" + show(root, "tq-agent", "MainPID") + "/environ", std::ios::binary);
  std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  // The explicit length 19 keeps the trailing NUL in the needle, so a value such as
  // MALLOC_ARENA_MAX=10 would not match.
  EXPECT_THAT(env, HasSubstr(std::string("MALLOC_ARENA_MAX=1\0", 19)));

  // A second install must succeed and report each step as already done: staging, both
  // registrations and the running service.
  auto second = agentCmd(root, {"install"}, simPath());
  ASSERT_EQ(second.exitCode, 0) << second.output;
  EXPECT_THAT(second.output, HasSubstr("base binary already staged bit-for-bit; skipping copy"));
  EXPECT_THAT(second.output, HasSubstr("agent service already registered"));
  EXPECT_THAT(second.output, HasSubstr("guard service already registered"));
  EXPECT_THAT(second.output, HasSubstr("agent service already running"));

  // Placeholder credentials and update state give uninstall something to keep and purge something
  // to remove.
  WriteFile(root.credentialsPath(), "{}");
  WriteFile(root.dataDir() + "/update.json", "{}");
  // Run from the installed binary itself: Linux lets it remove its own file.
  auto un = agentCmd(root, {"uninstall"}, simPath(), 90s, root.dataDir() + "/current/tq-agent");
  ASSERT_EQ(un.exitCode, 0) << un.output;
  EXPECT_THAT(un.output, HasSubstr("service stopped before delete"));
  EXPECT_THAT(un.output, HasSubstr("agent service unregistered"));
  EXPECT_THAT(un.output, HasSubstr("guard service unregistered"));
  // The installed binary ran this uninstall and is already gone by the self-delete step, so there
  // is nothing left to schedule.
  EXPECT_THAT(un.output, HasSubstr("self-delete: nothing to schedule (current binary already removed)"));
  EXPECT_THAT(un.output, HasSubstr("service uninstalled successfully"));
  EXPECT_EQ(show(root, "tq-agent", "LoadState"), "not-found");
  EXPECT_FALSE(std::filesystem::exists(root.dataDir() + "/versions"));
  EXPECT_FALSE(std::filesystem::exists(root.dataDir() + "/current"));
  EXPECT_TRUE(std::filesystem::exists(root.credentialsPath()));  // identity kept

  // Uninstalling again with nothing installed still exits 0.
  auto again = agentCmd(root, {"uninstall"}, simPath());
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("agent service was not installed"));

  // Purge removes credentials, update state and logs, but keeps the config file and the guard
  // binary placed beside the data.
  auto purge = agentCmd(root, {"purge"}, simPath());
  EXPECT_EQ(purge.exitCode, 0) << purge.output;
  EXPECT_THAT(purge.output, HasSubstr("purge: identity/config/logs removed"));
  EXPECT_FALSE(std::filesystem::exists(root.credentialsPath()));
  EXPECT_FALSE(std::filesystem::exists(root.dataDir() + "/update.json"));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/log/tq-agent"));
  EXPECT_TRUE(std::filesystem::exists(root.configPath()));
  EXPECT_TRUE(std::filesystem::exists(root.dataDir() + "/tq-agent-update"));
  // Stops any units the sim may still run for this root.
  stopAll(root);
}

TEST(ServiceE2E, GuardTakesNoArguments) {
  AgentRoot root;
  // Both a flag and a subcommand must be refused with exit code 1.
  for (const char* arg : {"--version", "run"}) {
    // The guard binary runs through the same helper, so it gets the same environment as the agent.
    auto r = agentCmd(root, {arg}, simPath(), 30s, BinDir() + "/tq-agent-update");
    EXPECT_EQ(r.exitCode, 1) << arg;
    EXPECT_THAT(r.output, HasSubstr(std::string("tq-agent-update: unexpected argument \"") + arg + "\""));
    // Refused before the guard ran at all.
    EXPECT_THAT(r.output, Not(HasSubstr("tq-agent-update starting")));
  }
}

}  // namespace
}  // namespace tq::testsupport
