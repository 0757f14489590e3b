/*
 * Tests the broker URL helpers, the bounded stop and the run sequence RunAppUntil drives. FakeApp
 * records each host call in atomics. A separate stopper thread cancels the stop context only once
 * the app has reached the phase a case needs, so RunAppUntil always sees its stop after Initialize
 * or Run has begun. Each check searches log text captured at debug level.
 */
#include "internal/servicehost/app.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/servicehost/broker_url.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace tq::servicehost {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A fresh Logs per case gives each iteration its own capture, so one case's redirect message
// cannot satisfy or spoil the next case's check.
struct Logs {
  std::shared_ptr<log::Capture> w = std::make_shared<log::Capture>();
  log::Logger logger{log::NewTextHandler(w, {std::make_shared<log::LevelVar>(log::Level::Debug)})};
};

TEST(BrokerURL, Normalize) {
  // Blanks and the trailing slash go first, so "/api/v1" becomes the exact suffix and is cut,
  // leaving the bare host.
  EXPECT_EQ(normalizeBrokerURL("  https://b.example.com/api/v1/ \n"), "https://b.example.com");
  EXPECT_EQ(normalizeBrokerURL("https://b.example.com///"), "https://b.example.com");
  // Only an exact trailing "/api/v1" is cut; "/api/v1x" differs in its last byte and stays whole.
  EXPECT_EQ(normalizeBrokerURL("https://b/prefix/api/v1x"), "https://b/prefix/api/v1x");
  EXPECT_EQ(normalizeBrokerURL("https://b/prefix/api/v1"), "https://b/prefix");
}

TEST(BrokerURL, Redirect) {
  // Any URL containing example.com counts as a placeholder, so the third case falls back to the
  // enrolled URL and logs nothing.
  auto placeholder = [](std::string_view u) { return u.find("example.com") != std::string_view::npos; };
  struct Case {
    const char* configured;
    const char* want;
  } cases[] = {{"", "https://enrolled"},
               {"https://enrolled", "https://enrolled"},
               {"https://broker.example.com", "https://enrolled"},
               {"https://other", "https://other"}};
  for (const auto& c : cases) {
    Logs l;
    EXPECT_EQ(chooseBrokerURL("https://enrolled", c.configured, placeholder, l.logger), c.want);
    bool redirected = std::string(c.want) != "https://enrolled";
    EXPECT_EQ(l.w->text().find("explicit operator redirect") != std::string::npos, redirected) << c.configured;
  }
}

TEST(BrokerURL, BootstrapCAWhenNoneConfigured) {
  testsupport::TempDir tmp("brokerca");
  ASSERT_TRUE(tmp.ok());
  const auto& dir = tmp.path();
  EXPECT_EQ(effectiveBrokerCA("", dir.string()), "");
  std::ofstream(dir / "broker-ca.pem") << "pem";
  // Once broker-ca.pem exists in the data directory, an empty configured CA resolves to that
  // file's path.
  EXPECT_EQ(effectiveBrokerCA("", dir.string()), (dir / "broker-ca.pem").string());
  // A configured CA wins even though the bootstrap file is present.
  EXPECT_EQ(effectiveBrokerCA("/etc/ca.pem", dir.string()), "/etc/ca.pem");
}

TEST(StopWithin, AbandonsSlowStop) {
  Logs l;
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The stop spins until release is set, so the 50ms limit passes first and stopWithin reports
  // success with a warning.
  auto st = stopWithin(
      [release]() -> Status {
        while (!*release) std::this_thread::sleep_for(5ms);
        return Fail("late");
      },
      50ms, l.logger);
  EXPECT_TRUE(st);
  EXPECT_THAT(l.w->text(), HasSubstr("agent loop did not stop in time; exiting anyway"));
  *release = true;
  // A stop that ends within the limit passes its error through unchanged.
  auto fast = stopWithin([]() -> Status { return Fail("agent run: boom"); }, 1s, l.logger);
  ASSERT_FALSE(fast);
  EXPECT_EQ(fast.error().message(), "agent run: boom");
}

// Records the calls the host makes and runs until told to stop.
class FakeApp final : public App {
 public:
  Status initResult = Ok();
  Status runResult = Ok();
  // With ignoreStop, Run ignores ctx and spins until release, standing in for a loop that outlasts
  // the stop limit.
  bool ignoreStop = false;
  // Atomics because the host's detached run task writes them while the test thread polls them.
  std::atomic<bool> initialized{false}, running{false}, release{false};
  std::atomic<int> shutdowns{0};

  Status Initialize() override {
    initialized = true;
    return initResult;
  }
  Status Run(const Context& ctx) override {
    running = true;
    if (ignoreStop) {
      while (!release) std::this_thread::sleep_for(5ms);
    } else {
      ctx.Wait();
    }
    return runResult;
  }
  Result<int> Shutdown(Status st) override {
    ++shutdowns;
    if (!st) return Fail(st.error());
    return 7;
  }
};

TEST(RunApp, StopsTheRunAndShutsDownWithItsResult) {
  struct Case {
    const char* name;
    Status init;
    Status run;
    const char* wantErr;  // null: exit code 7
  } cases[] = {
      {"clean", Ok(), Ok(), nullptr},
      {"run fails", Ok(), Fail("agent run: boom"), "agent run: boom"},
      {"initialize fails", Fail("loading config: bad yaml"), Ok(), "loading config: bad yaml"},
  };
  for (auto& c : cases) {
    auto app = std::make_shared<FakeApp>();
    app->initResult = c.init;
    app->runResult = c.run;
    auto [stop, cancel] = WithCancel(Context::Background());
    // The stopper waits for running when Initialize succeeds, else for initialized, since a failed
    // Initialize means Run is never called.
    std::thread stopper([&app, c = cancel, init = bool(c.init)] {
      while (init ? !app->running : !app->initialized) std::this_thread::sleep_for(1ms);
      c();
    });
    Logs l;
    auto code = RunAppUntil(app, stop, {.stopLimit = 5s, .logger = l.logger});
    stopper.join();
    // Shutdown runs exactly once in every case, including a failed Initialize, because the run
    // task has ended and finished is set before RunAppUntil checks it.
    EXPECT_EQ(app->shutdowns, 1) << c.name;
    if (c.wantErr) {
      ASSERT_FALSE(code) << c.name;
      EXPECT_EQ(code.error().message(), c.wantErr) << c.name;
    } else {
      ASSERT_TRUE(code) << c.name;
      EXPECT_EQ(*code, 7) << c.name;
    }
    EXPECT_EQ(app->running.load(), bool(c.init)) << c.name;  // no run after a failed start
  }
}

TEST(RunApp, RunPastTheStopLimitIsAbandonedWithoutShutdown) {
  auto app = std::make_shared<FakeApp>();
  app->ignoreStop = true;
  auto [stop, cancel] = WithCancel(Context::Background());
  std::thread stopper([&app, c = cancel] {
    while (!app->running) std::this_thread::sleep_for(1ms);
    c();
  });
  Logs l;
  bool abandoned = false;
  // This abandon replaces the default flush-and-_Exit, so the test process survives and
  // RunAppUntil returns 0 after calling it.
  auto code = RunAppUntil(app, stop, {.stopLimit = 50ms, .logger = l.logger, .abandon = [&] { abandoned = true; }});
  stopper.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(abandoned);
  // Shutdown is skipped because finished was never set while Run kept spinning.
  EXPECT_EQ(app->shutdowns, 0);
  EXPECT_THAT(l.w->text(), HasSubstr("agent loop did not stop in time; exiting anyway"));
  app->release = true;  // the task still holds the app and ends on its own
}

}  // namespace
}  // namespace tq::servicehost
