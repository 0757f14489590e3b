// credentials.json under kill -9: a writer killed at any moment, while it
// rewrites the file with a new token and policy round each time, leaves
// either the old or the new identity whole, never a torn or missing file.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/enrollment/enrollment.h"
#include "internal/platform/service_control_fake.h"
#include "tests/support/procs.h"
#include "tests/support/programs.h"
#include "tests/support/temp_root.h"

namespace tq::enrollment {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

class CredentialsCrashTest : public testsupport::TempRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRoot("tq-creds-crash"));
    p_ = platform::NewPlatform(root_ + "/data", std::make_shared<platform::FakeServiceControl>());
    ASSERT_TRUE(p_->EnsureDirectories());
  }

  // Rounds from TQ_CRASH_ROUNDS when set (the long runs by hand).
  static int rounds(int fallback) {
    const char* env = std::getenv("TQ_CRASH_ROUNDS");
    return env ? std::atoi(env) : fallback;
  }

  // Starts the writer `n` times, kills each at a random moment within
  // `window`, and checks the file after every kill. The window doubles while
  // writers get nothing done, so a slow machine still sees kills during
  // writes. Returns the rounds the writers completed in all.
  int64_t killLoop(int n, milliseconds window, size_t policyBytes) {
    std::mt19937 rng(12345);
    int64_t lastRound = 0;
    int idle = 0;
    for (int i = 0; i < n; ++i) {
      std::uniform_int_distribution<int> delay(0, static_cast<int>(window.count()));
      testsupport::Child writer(
          {testsupport::TestProgramPath(testsupport::TestProgram::kCredentialsWriter), p_->DataDir()});
      EXPECT_TRUE(writer.started()) << writer.startError();
      std::this_thread::sleep_for(milliseconds(delay(rng)));
      (void)writer.Signal(SIGKILL);
      auto ended = writer.Wait(10s);
      EXPECT_TRUE(ended && ended->signal == SIGKILL) << "round " << i << ": the writer stopped by itself";
      auto c = Load(*p_);
      if (!c) {
        ADD_FAILURE() << "round " << i << ": " << c.error().message();
        return lastRound;
      }
      EXPECT_EQ(c->AgentID, "agent-1");
      EXPECT_EQ(c->AgentPolicies.value("pad", std::string()).size(), policyBytes);
      int64_t round = c->AgentPolicies.value("round", int64_t{0});
      EXPECT_GE(round, lastRound) << "round " << i << ": a persisted change was lost";
      EXPECT_EQ(c->JWT, round == 0 ? "t0" : "token-" + std::to_string(round));
      idle = round == lastRound ? idle + 1 : 0;
      if (idle >= 2 && window < seconds(5)) {
        window *= 2;
        idle = 0;
      }
      lastRound = round;
      if (HasFailure()) break;
    }
    // Nothing but the file and at most one temp of a killed write beside it.
    for (const auto& e : fs::directory_iterator(p_->DataDir())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("credentials.json")) {
        EXPECT_TRUE(name == "credentials.json" || name == "credentials.json.tmp") << name;
      }
    }
    return lastRound;
  }

  void enroll(size_t policyBytes) {
    Credentials c{.AgentID = "agent-1", .JWT = "t0", .ServerURL = "https://broker"};
    c.AgentPolicies = nlohmann::ordered_json{{"pad", std::string(policyBytes, 'p')}, {"round", 0}};
    ASSERT_TRUE(SaveRegistrationLocked(*p_, c));
  }

  std::shared_ptr<const platform::Platform> p_;
};

TEST_F(CredentialsCrashTest, SmallFileSurvivesKills) {
  enroll(200);
  int64_t rounds_done = killLoop(rounds(40), milliseconds(30), 200);
  EXPECT_GT(rounds_done, 0) << "the writer never got a round done: the kills proved nothing";
}

TEST_F(CredentialsCrashTest, MultiMegabyteFileSurvivesKills) {
  // TQ_CRASH_PAD_MB sets the size for the long runs by hand.
  const char* mb = std::getenv("TQ_CRASH_PAD_MB");
  const size_t pad = (mb ? static_cast<size_t>(std::atoi(mb)) : 3) << 20;
  enroll(pad);
  int64_t rounds_done = killLoop(rounds(12), milliseconds(250), pad);
  EXPECT_GT(rounds_done, 0) << "the writer never got a round done: the kills proved nothing";
}

}  // namespace
}  // namespace tq::enrollment
