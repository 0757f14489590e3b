// Managed self-update end to end under tq-systemctl-sim, with the guard's
// health gate shortened: releases that fail are rolled back, a second failure
// in a row stops auto-update, a bad signature is refused before anything stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/update_world.h"
#include "tests/support/programs.h"

namespace tq::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kShortGate[] = "200ms,300ms,2,4";

TEST(UpdateE2E, ReleaseThatExitsAtOnceIsRolledBackThenNeedsManual) {
  UpdateWorld u;
  ASSERT_TRUE(u.setUp(kShortGate)) << u.logs();
  ASSERT_TRUE(u.offer(TestProgramPath(TestProgram::kFailAtStart), "1.0.1"));
  ASSERT_TRUE(u.waitReport("rolled_back", 90s)) << u.logs();
  auto reps = u.reports();
  auto it = std::find_if(reps.begin(), reps.end(), [](const Json& r) { return r["status"] == "rolled_back"; });
  EXPECT_EQ((*it)["from_version"], "1.0.0");
  EXPECT_EQ((*it)["target_version"], "1.0.1");
  EXPECT_EQ((*it)["health_gate_passed"], false);
  EXPECT_THAT((*it)["error"].get<std::string>(), StartsWith("health-gate failed:"));
  EXPECT_THAT(u.currentVersion(), HasSubstr("version 1.0.0"));

  // The same release offered again fails the same way: the second rollback
  // in a row halts auto-update.
  ASSERT_TRUE(u.waitReport("needs_manual", 90s)) << u.logs();
  EXPECT_TRUE(WaitUntil([&] { return u.show("tq-agent", "ActiveState") == "active"; }, 20s));
  EXPECT_THAT(u.currentVersion(), HasSubstr("version 1.0.0"));
  auto st = Json::parse(ReadFileOr(u.data() + "/update.json"), nullptr, false);
  ASSERT_FALSE(st.is_discarded());
  EXPECT_EQ(st["consecutive_rollbacks"], 2);
}

TEST(UpdateE2E, ReleaseReportingAnotherVersionIsRolledBack) {
  UpdateWorld u;
  ASSERT_TRUE(u.setUp(kShortGate)) << u.logs();
  // The real agent, but --version names another release.
  std::string script = u.w.root.path() + "/liar.sh";
  WriteFile(
      script,
      "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tq-agent version 9.9.9 (linux/amd64)'; exit 0; fi\nexec " +
          u.data() + "/versions/1.0.0/tq-agent \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_TRUE(u.offer(script, "1.0.1"));
  ASSERT_TRUE(u.waitReport("rolled_back", 90s)) << u.logs();
  EXPECT_THAT(u.logs(), HasSubstr("health probe: running version mismatch"));
  EXPECT_TRUE(WaitUntil([&] { return u.show("tq-agent", "ActiveState") == "active"; }, 20s));
  EXPECT_THAT(u.currentVersion(), HasSubstr("version 1.0.0"));
}

TEST(UpdateE2E, BadSignatureIsRefusedBeforeTheAgentIsTouched) {
  UpdateWorld u;
  ASSERT_TRUE(u.setUp(kShortGate)) << u.logs();
  ASSERT_TRUE(WaitUntil([&] { return u.show("tq-agent", "ActiveState") == "active"; }, 20s));
  std::string pid = u.show("tq-agent", "MainPID");
  // 64 zero bytes: well formed, not the release key's signature.
  ASSERT_TRUE(u.offer(BinDir() + "/next/tq-agent", "1.0.1", {{"sig", std::string(86, 'A') + "=="}}));
  ASSERT_TRUE(u.waitReport("failed", 60s)) << u.logs();
  auto reps = u.reports();
  EXPECT_THAT(reps.front()["error"].get<std::string>(),
              HasSubstr("verifying release signature (alg=ed25519): binsig: signature verification failed"));
  EXPECT_EQ(u.show("tq-agent", "MainPID"), pid);  // never stopped
  EXPECT_FALSE(std::filesystem::exists(u.data() + "/versions/1.0.1/tq-agent"));
  EXPECT_FALSE(std::filesystem::exists(u.data() + "/versions/1.0.1/tq-agent.tmp"));
  EXPECT_EQ(u.show("tq-agent-update", "NRestarts"), "0");
}

TEST(UpdateE2E, StagedFileTamperedBeforeTheGuardIsRefusedBeforeTheAgentIsTouched) {
  UpdateWorld u;
  ASSERT_TRUE(u.setUp(kShortGate)) << u.logs();
  ASSERT_TRUE(WaitUntil([&] { return u.show("tq-agent", "ActiveState") == "active"; }, 20s));
  std::string pid = u.show("tq-agent", "MainPID");
  // The guard's unit first appends a byte to the staged binary, then runs the guard.
  std::string script = u.w.root.path() + "/tamper.sh";
  WriteFile(script,
            "#!/bin/sh\nprintf X >> " + u.data() + "/versions/1.0.1/tq-agent\nexec " + u.data() + "/tq-agent-update\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::string unit = u.w.root.path() + "/etc/systemd/system/tq-agent-update.service";
  std::string text = ReadFileOr(unit);
  auto at = text.find("ExecStart=");
  auto end = text.find('\n', at);
  WriteFile(unit, text.substr(0, at) + "ExecStart=" + script + text.substr(end));
  ASSERT_TRUE(u.offer(BinDir() + "/next/tq-agent", "1.0.1"));
  ASSERT_TRUE(u.waitReport("failed", 60s)) << u.logs();
  EXPECT_EQ(u.reports().front()["error"], "staged artifact verification failed before switch");
  EXPECT_EQ(u.show("tq-agent", "MainPID"), pid);  // never stopped
  EXPECT_THAT(u.currentVersion(), HasSubstr("version 1.0.0"));
}

}  // namespace
}  // namespace tq::testsupport

namespace tq::testsupport {
namespace {

// The guard killed outright at a step of its run, then both services started
// again: the machine ends on a version that runs, update.json still parses
// and nothing half-written is left.
TEST(UpdateE2E, GuardKilledAtEachStepRecoversOnRestart) {
  for (const char* step : {"guard: service stopped for swap", "guard: current swapped", "health-gate: starting bake"}) {
    SCOPED_TRACE(step);
    UpdateWorld u;
    ASSERT_TRUE(u.setUp("1s,300ms,2,4")) << u.logs();
    ASSERT_TRUE(u.offer(BinDir() + "/next/tq-agent", "1.0.1"));
    const std::string guardLog = u.w.root.path() + "/run/systemctl-sim/tq-agent-update.service.log";
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ReadFileOr(guardLog).find(step) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    int pid = std::atoi(u.show("tq-agent-update", "MainPID").c_str());
    ASSERT_GT(pid, 0) << u.logs();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return u.show("tq-agent-update", "ActiveState") == "failed"; }, 10s)) << u.logs();

    ASSERT_EQ(u.ctl("start --no-block tq-agent").code, 0);
    ASSERT_EQ(u.ctl("start --no-block tq-agent-update").code, 0);
    ASSERT_TRUE(u.waitReport("applied", 90s)) << u.logs();
    EXPECT_THAT(u.currentVersion(), HasSubstr("version 1.0.1"));
    EXPECT_TRUE(WaitUntil([&] { return u.show("tq-agent", "ActiveState") == "active"; }, 20s));
    auto st = Json::parse(ReadFileOr(u.data() + "/update.json"), nullptr, false);
    EXPECT_FALSE(st.is_discarded());
    // The running agent may be midway through a write of its own (acknowledging
    // the report); a temp file that stays is one a killed writer left.
    std::vector<std::string> temps;
    auto noTemps = [&] {
      temps.clear();
      std::error_code ec;  // files come and go while this walks
      for (std::filesystem::recursive_directory_iterator it(u.data(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().string().find(".tmp") != std::string::npos) temps.push_back(it->path().string());
      return !ec && temps.empty();
    };
    EXPECT_TRUE(WaitUntil(noTemps, 10s)) << ::testing::PrintToString(temps);
  }
}

}  // namespace
}  // namespace tq::testsupport
