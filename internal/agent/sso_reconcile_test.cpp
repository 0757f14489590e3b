#include "internal/agent/sso_reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace tq::agent {
namespace {

// The streaming service as the reconciliation sees it: SSO off until the
// first call, a session that may be connected, a server that may run, a
// restart that may fail.
struct FakeService {
  bool ssoOn = false;
  std::optional<std::string> enableError;
  bool connected = false;
  bool serverRunning = false;
  bool vmid = true;
  std::optional<std::string> restartError;
  int restarts = 0;

  TQServiceSSOReconciler::Hooks hooks() {
    return {
        .ensureSSOEnabled = [this]() -> Result<bool> {
          if (enableError) return Fail(*enableError);
          return !std::exchange(ssoOn, true);
        },
        .ensureServerDir = [] { return Result<bool>(false); },
        .streamingServerActive = [this] { return Result<bool>(serverRunning); },
        .restartTQService = [this](const Context& ctx) -> Status {
          ++restarts;
          EXPECT_TRUE(ctx.Deadline().has_value());
          if (restartError) return Fail(*restartError);
          return Ok();
        },
        .vmidDelivered = [this] { return vmid; },
        .installInFlight = {},
        .currentSession = [this]() -> std::optional<tqservice::SessionEvent> {
          tqservice::SessionEvent ev;
          ev.connected = connected;
          return ev;
        },
    };
  }
};

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<log::Capture>();
    r_ = std::make_unique<TQServiceSSOReconciler>(svc_.hooks(), log::Logger(log::NewTextHandler(logs_)));
  }
  void beat() { r_->reconcileTQServiceSSO(Context::Background()); }

  FakeService svc_;
  std::shared_ptr<log::Capture> logs_;
  std::unique_ptr<TQServiceSSOReconciler> r_;
};

TEST_F(ReconcileTest, EnablesAndRestartsOnceWhileIdle) {
  beat();
  EXPECT_TRUE(svc_.ssoOn);
  EXPECT_EQ(svc_.restarts, 1);
  EXPECT_TRUE(
      logs_->contains("msg=\"tq-service config: enabled sso in tq-service config; restarting tq-service to apply\""));
  EXPECT_TRUE(logs_->contains("msg=\"SSO: tq-service restarted with sso enabled\""));
  // Already on: no more restarts, also for a new agent process.
  beat();
  beat();
  EXPECT_EQ(svc_.restarts, 1);
  EXPECT_FALSE(r_->pendingRestart());
}

TEST_F(ReconcileTest, WaitsWhileSomebodyStreams) {
  svc_.connected = true;
  beat();
  beat();
  EXPECT_EQ(svc_.restarts, 0);
  EXPECT_EQ(logs_->count("reason=\"active streaming session reported by tq-service\""), 1u);
  // The session ended but its server process lingers.
  svc_.connected = false;
  svc_.serverRunning = true;
  beat();
  EXPECT_EQ(svc_.restarts, 0);
  EXPECT_TRUE(logs_->contains("reason=\"streaming-server process is running\""));
  svc_.serverRunning = false;
  beat();
  EXPECT_EQ(svc_.restarts, 1);
  EXPECT_FALSE(r_->pendingRestart());
}

TEST_F(ReconcileTest, BackOffTableThenGiveUpThenDrift) {
  svc_.restartError = "starting service Veltano-service: unit masked";
  // Attempts fall on beats 1, 3, 6, 11 and 20, then no more.
  std::vector<int> attempts;
  for (int b = 1; b <= 40; ++b) {
    int before = svc_.restarts;
    beat();
    if (svc_.restarts != before) attempts.push_back(b);
  }
  EXPECT_EQ(attempts, (std::vector<int>{1, 3, 6, 11, 20}));
  EXPECT_TRUE(r_->gaveUp());
  // One warn line for the repeated text, then the error line.
  EXPECT_EQ(logs_->count("SSO: tq-service restart after enabling sso failed; will retry with backoff"), 1u);
  EXPECT_TRUE(logs_->contains("attempt=1 retry_after_beats=1 error=\"starting service Veltano-service: unit masked\""));
  EXPECT_TRUE(
      logs_->contains("level=ERROR msg=\"SSO: tq-service restart keeps failing; giving up until the config "
                      "drifts again\" attempts=5"));
  // Someone switches SSO off again: re-enabled, restarts from zero.
  svc_.ssoOn = false;
  svc_.restartError.reset();
  beat();
  EXPECT_EQ(svc_.restarts, 6);
  EXPECT_FALSE(r_->gaveUp());
  EXPECT_EQ(r_->restartFailures(), 0);
}

TEST_F(ReconcileTest, ErrorsAreLoggedOnceAndNothingWithoutTheService) {
  svc_.vmid = false;  // the streaming service has no SSO files yet
  beat();
  EXPECT_FALSE(svc_.ssoOn);
  svc_.vmid = true;
  svc_.enableError = "editing /opt/veltano/service/config.json: parsing config.json: bad";
  beat();
  beat();
  EXPECT_EQ(logs_->count("SSO: enabling sso in tq-service config failed"), 1u);
  EXPECT_EQ(svc_.restarts, 0);
  svc_.enableError.reset();
  beat();
  EXPECT_TRUE(logs_->contains("msg=\"SSO: tq-service config reconcile recovered\""));
  EXPECT_EQ(svc_.restarts, 1);

  // Nothing wired for the probe or the restart: deferred, then failed, never thrown.
  FakeService bare;
  auto h = bare.hooks();
  h.streamingServerActive = nullptr;
  TQServiceSSOReconciler r(h, log::Logger(log::NewTextHandler(logs_)));
  r.reconcileTQServiceSSO(Context::Background());
  EXPECT_EQ(r.streamSessionBusy(), "streaming-server probe not wired");
  h = bare.hooks();
  h.streamingServerActive = [] { return Result<bool>(Fail("open /proc: EMFILE")); };
  TQServiceSSOReconciler r2(h, log::Logger(log::NewTextHandler(logs_)));
  EXPECT_EQ(r2.streamSessionBusy(), "streaming-server probe failed: open /proc: EMFILE");
}

}  // namespace
}  // namespace tq::agent
