/*
 * Tests the systemd control against a scripted systemctl, and restartSelf against the fake service
 * manager. The systemd tests check how show output and exit statuses turn into states, exit codes,
 * image paths and errors, and check the exact command lines sent. The restartSelf tests check
 * which calls each starting state leads to. They also check that a context deadline returns early
 * while the abandoned thread still completes.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/platform/platform.h"
#include "internal/platform/restart_self.h"
#include "internal/platform/service_control.h"
#include "internal/platform/service_control_fake.h"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;

// Scripted systemctl: answers by verb, records every command line.
struct ScriptedSystemctl {
  std::vector<std::vector<std::string>> calls;
  std::map<std::string, Result<CommandOutput>> answers;

  // The lambda holds this, so the ScriptedSystemctl must outlive any control built from it.
  // Answers are keyed by argv[1], the verb after "systemctl"; an unscripted verb gets exit 0 with
  // empty output.
  CommandRunner runner() {
    return [this](const Context&, const std::vector<std::string>& argv) -> Result<CommandOutput> {
      calls.push_back(argv);
      auto it = answers.find(argv.at(1));
      if (it == answers.end()) return CommandOutput{0, ""};
      return it->second;
    };
  }
};

TEST(SystemdServiceControl, QueryMapsUnitStates) {
  struct Case {
    std::string active;
    std::string job;
    int state;
  };
  // A stopped unit with a job (a restart between its stop and its start) is
  // starting; a job on a running unit does not hide that it runs.
  const Case cases[] = {{"active", "", 4},    {"reloading", "", 4}, {"activating", "", 2}, {"deactivating", "", 3},
                        {"inactive", "", 1},  {"failed", "", 1},    {"weird", "", 0},      {"inactive", "812", 2},
                        {"failed", "812", 2}, {"active", "812", 4}};
  // Each case gets a fresh script and control, so calls.at(0) is that case's show. Every answer
  // carries ExecMainStatus=3, so every case expects exit code 3.
  for (const Case& c : cases) {
    ScriptedSystemctl sc;
    sc.answers["show"] =
        CommandOutput{0, "LoadState=loaded\nActiveState=" + c.active + "\nExecMainStatus=3\nJob=" + c.job + "\n"};
    auto svc = NewSystemdServiceControl(sc.runner());
    auto st = svc->Query(Context::Background(), "Veltano-service");
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_EQ(st->state, c.state) << c.active << " job=" << c.job;
    EXPECT_EQ(st->win32ExitCode, 3u);
    EXPECT_EQ(sc.calls.at(0),
              (std::vector<std::string>{"systemctl", "show", "--property=LoadState,ActiveState,ExecMainStatus,Job",
                                        "--", "veltano-service.service"}));
  }
}

TEST(SystemdServiceControl, NotInstalledAndFailures) {
  ScriptedSystemctl sc;
  // not-found drives Query to ErrServiceNotInstalled and Registered to false without an error.
  sc.answers["show"] = CommandOutput{0, "LoadState=not-found\nActiveState=inactive\n"};
  // Exit status 5 together with "not found" in the output is the start failure that maps to
  // not-installed.
  sc.answers["start"] = CommandOutput{5, "Failed to start tq-agent.service: Unit tq-agent.service not found.\n"};
  sc.answers["stop"] = CommandOutput{1, "Access denied\n"};
  auto svc = NewSystemdServiceControl(sc.runner());
  const Context ctx = Context::Background();
  EXPECT_TRUE(Is(svc->Query(ctx, "tq-agent").error(), ErrServiceNotInstalled));
  auto notReg = svc->Registered(ctx, "tq-agent");
  ASSERT_TRUE(notReg);
  EXPECT_FALSE(*notReg);
  EXPECT_TRUE(Is(svc->Start(ctx, "tq-agent").error(), ErrServiceNotInstalled));
  auto stop = svc->Stop(ctx, "tq-agent");
  ASSERT_FALSE(stop);
  // Exit 1 keeps the generic shape: verb, unit, status, then the trimmed output.
  EXPECT_EQ(stop.error().message(), "systemctl stop tq-agent.service: exit status 1: Access denied");
  EXPECT_EQ(sc.calls.back(), (std::vector<std::string>{"systemctl", "stop", "--no-block", "--", "tq-agent.service"}));
  // restart has no scripted answer, so it gets exit 0 and succeeds.
  ASSERT_TRUE(svc->Restart(ctx, "tq-agent"));
  EXPECT_EQ(sc.calls.back().at(1), "restart");

  // A runner error, unlike not-found, makes Registered fail instead of answering false.
  sc.answers["show"] = Result<CommandOutput>(Fail("exec: \"systemctl\": executable file not found in $PATH"));
  auto reg = svc->Registered(ctx, "tq-agent");
  ASSERT_FALSE(reg);  // cannot tell
  EXPECT_FALSE(Is(reg.error(), ErrServiceNotInstalled));
  EXPECT_TRUE(Is(NewNoServiceControl()->Query(ctx, "tq-agent").error(), ErrServiceNotInstalled));
}

TEST(SystemdServiceControl, ImagePathIsTheProgramOfExecStart) {
  struct Case {
    std::string show;
    std::string want;  // "!" + error
  };
  const Case cases[] = {
      {"LoadState=loaded\nExecStart={ path=/var/lib/tq agent/tq-agent-update ; argv[]=/var/lib/tq "
       "agent/tq-agent-update "
       "; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n",
       "\"/var/lib/tq agent/tq-agent-update\""},
      {"LoadState=loaded\nExecStart=\n", ""},
      {"LoadState=not-found\nExecStart=\n", "!service not installed (unit tq-agent-update.service not found)"},
  };
  // A path with spaces comes back quoted, an empty ExecStart gives an empty string, and not-found
  // gives the systemd-worded message.
  for (const Case& c : cases) {
    ScriptedSystemctl sc;
    sc.answers["show"] = CommandOutput{0, c.show};
    auto got = NewSystemdServiceControl(sc.runner())->ImagePath(Context::Background(), "tq-agent-update");
    // A "!" prefix marks an expected error message, so one string column covers both outcomes.
    EXPECT_EQ(got ? *got : "!" + got.error().message(), c.want);
    EXPECT_EQ(sc.calls.at(0), (std::vector<std::string>{"systemctl", "show", "--property=LoadState,ExecStart", "--",
                                                        "tq-agent-update.service"}));
  }
}

TEST(RestartSelf, StartsOnlyWhenNeeded) {
  struct Case {
    std::optional<ServiceState> state;  // nullopt: not installed
    std::optional<Error> queryError;
    std::optional<Error> startError;
    std::vector<std::string> calls;
    std::string error;
  };
  const Error denied("Access is denied.");
  // Running and StartPending stop after the query. Paused and StopPending go on to start, where
  // ErrServiceAlreadyRunning still counts as success. A failed query still starts, and a missing
  // service ends after the query with the wrapped not-installed text.
  const Case cases[] = {
      {ServiceState::Running, {}, {}, {"query tq-agent"}, ""},
      {ServiceState::StartPending, {}, {}, {"query tq-agent"}, ""},
      {ServiceState::Stopped, {}, {}, {"query tq-agent", "start tq-agent"}, ""},
      {ServiceState::StopPending,
       {},
       denied,
       {"query tq-agent", "start tq-agent"},
       "restart: starting service tq-agent: Access is denied."},
      {ServiceState::Paused, {}, ErrServiceAlreadyRunning, {"query tq-agent", "start tq-agent"}, ""},
      {ServiceState::Stopped, denied, {}, {"query tq-agent", "start tq-agent"}, ""},  // failed query still starts
      {std::nullopt,
       {},
       {},
       {"query tq-agent"},
       "restart: opening service tq-agent: The specified service does not exist as an installed service."},
  };
  // Each case uses a new fake. FailWith with an empty optional stores nullopt, which enter treats
  // as no error.
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeServiceControl>();
    if (c.state) fake->Install("tq-agent", *c.state);
    fake->FailWith("query", c.queryError);
    fake->FailWith("start", c.startError);
    Status st = restartSelf(Context::Background(), fake);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error);
    EXPECT_EQ(fake->Calls(), c.calls);
  }
}

TEST(RestartSelf, ReturnsWhenContextEndsAndDropsLateAnswer) {
  auto fake = std::make_shared<FakeServiceControl>();
  fake->Install("tq-agent", ServiceState::Stopped);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, finished = false;
  // Holds the spawned thread inside its query until release is set, so the 50 ms deadline fires
  // first.
  fake->OnCall([&](const std::string& verb, const std::string&) {
    if (verb != "query") return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto start = std::chrono::steady_clock::now();
  Status st = restartSelf(ctx, fake);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  // restartSelf must return on the deadline, long before the blocked query could end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The abandoned task still finishes on its own.
  fake->OnCall([&](const std::string& verb, const std::string&) {
    // This hook is set while the thread still sits in the old one, which enter copied before
    // calling; the later start call copies this one.
    if (verb != "start") return;
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    // wait_for releases mu while it waits, which lets the new hook take mu to set finished.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return finished; }));
  }
  cancel();
}

// The fake's Start leaves the service StartPending, so that state shows the platform's RestartSelf
// went through the given control.
TEST(NewPlatformRestartSelf, UsesGivenServiceControl) {
  auto fake = std::make_shared<FakeServiceControl>();
  fake->Install("tq-agent", ServiceState::Stopped);
  auto p = NewPlatform("/nonexistent", fake);
  ASSERT_TRUE(p->RestartSelf(Context::Background()));
  EXPECT_EQ(fake->StatusOf("tq-agent")->state, static_cast<int>(ServiceState::StartPending));
}

}  // namespace
}  // namespace tq::platform
