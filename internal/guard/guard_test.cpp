// One guard run against a scripted service manager and a real versioned
// layout in a temporary directory, with a shortened health gate.
#include "internal/guard/guard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/crypto/crypto.h"
#include "internal/platform/service_control_fake.h"
#include "tests/support/temp_root.h"

namespace tq::guard {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using testsupport::ReadText;
using testsupport::WriteText;

// Three fields steer a run. instance_ is the enrollment that the credentials report,
// reportVersion_ overrides what the fake --version prints, and ignoreStop_ keeps a pending stop
// from ever settling.
class GuardTest : public ::testing::Test {
 public:
  // Some tests call SetUp again inside one test to reset between cases. Each call reuses the same
  // temporary directory, rewrites the layout and creates a fresh fake service manager, which also
  // empties its call log.
  void SetUp() override {
    data_ = dir_.path().string();
    // Deleting both store files comes first because the Update calls below start from whatever is
    // on disk. Without it, a repeated SetUp would inherit the previous case's report and counters.
    std::filesystem::remove(data_ + "/update.json");
    std::filesystem::remove(data_ + "/update-command.json");
    // Each binary's content is its version, which the fake --version prints.
    WriteText(data_ + "/versions/1.0.0/tq-agent", "1.0.0");
    WriteText(data_ + "/versions/1.1.0/tq-agent", "1.1.0");
    // current/ starts on 1.0.0, which also stays available under versions/ as the rollback target.
    WriteText(data_ + "/current/tq-agent", "1.0.0");
    services_ = std::make_shared<platform::FakeServiceControl>();
    services_->Install("tq-agent", ServiceState::Running);
    // A pending stop or start settles by the next query, as a service does.
    services_->OnCall([this](const std::string& verb, const std::string& name) {
      if (name != "tq-agent" || verb != "query") return;
      auto s = services_->StatusOf(name);
      // Moves a pending stop to Stopped on a query, unless the test has set ignoreStop_.
      if (s && s->is(ServiceState::StopPending) && !ignoreStop_) services_->SetState(name, ServiceState::Stopped);
      // Moves a pending start to Running on a query.
      if (s && s->is(ServiceState::StartPending)) services_->SetState(name, ServiceState::Running);
    });
    // The platform is built over the same data directory and fake manager that the Deps below hand
    // to the guard.
    plat_ = platform::NewPlatform(data_, services_);
    // The staged hash and size describe the 5-byte content "1.1.0" written to versions/1.1.0, so
    // verification passes until a case rewrites that file.
    ASSERT_TRUE(state().Update([&](updater::State& s) {
      s.CurrentVersion = "1.0.0";
      s.PreviousVersion = "1.0.0";
      s.StagedVersion = "1.1.0";
      s.StagedPath = data_ + "/versions/1.1.0/tq-agent";
      s.StagedSHA256 = crypto::HexEncode(crypto::Sha256("1.1.0"));
      s.StagedSize = 5;
      s.StagedReleaseID = "rel-1";
      s.StagedRequestID = "req-1";
      return Ok();
    }));
    // The command store holds the executor identity. Clearing its request id, or changing the
    // instance the credentials report, makes the guard refuse before any service call.
    ASSERT_TRUE(command().Update([](updater::State& s) {
      s.StagedAgentID = "agent-1";
      s.StagedInstanceID = "ui-1";
      s.StagedRequestID = "req-1";
      s.StagedVersion = "1.1.0";
      return Ok();
    }));
  }
  updater::StateStore state() const { return updater::NewStateStore(data_); }
  updater::StateStore command() const { return updater::NewCommandStore(data_); }
  updater::State load() const { return *state().Load(); }

  // A new Deps is built per run, and its lambdas read fixture fields at call time, so a test can
  // change instance_ or reportVersion_ between runs.
  Guard guard() {
    Deps d;
    d.plat = plat_;
    d.services = services_;
    d.state = state();
    d.command = command();
    d.credentials = [this]() -> Result<Identity> { return Identity{"agent-1", instance_}; };
    d.registrationPending = [] { return false; };
    d.brokerPing = [](const Context&) { return Ok(); };
    // Wraps the binary's content as "tq-agent version X (linux/amd64)", the form
    // parseVersionOutput takes apart. Once the switch has happened, current/tq-agent therefore
    // reports 1.1.0.
    d.runVersion = [this](const Context&, const std::string& bin) -> Result<std::string> {
      return "tq-agent version " + (reportVersion_.empty() ? ReadText(bin) : reportVersion_) + " (linux/amd64)";
    };
    // The gate needs 2 good samples in a row out of at most 4, taken 10ms apart, so a failing gate
    // ends after about 1ms plus 3 × 10ms plus the probes.
    d.healthCfg = HealthConfig{
        .sampleInterval = 10ms, .requiredGoodSamples = 2, .maxSamples = 4, .settleDelay = 1ms, .probeTimeout = 1s};
    // The wait for a stop is bounded by this budget, which the never-settling stop case runs out.
    d.stopBudget = 300ms;
    return Guard(std::move(d));
  }
  // The stop settles at once unless the test says otherwise.
  Status run() {
    // Each run gets a fresh Guard, so only the stores and the fake manager carry anything from one
    // run to the next.
    auto g = guard();
    return g.Run(Context::Background());
  }
  // Looks for a stop of the agent anywhere in the call log since the last SetUp.
  bool stopped() const {
    for (auto& c : services_->Calls())
      if (c == "stop tq-agent") return true;
    return false;
  }

  testsupport::TempDir dir_;
  std::string data_;
  std::shared_ptr<platform::FakeServiceControl> services_;
  std::shared_ptr<const platform::Platform> plat_;
  std::string instance_ = "ui-1";
  std::string reportVersion_;
  bool ignoreStop_ = false;
};

TEST_F(GuardTest, AppliesAndRecordsTheOutcome) {
  ASSERT_TRUE(run());
  EXPECT_EQ(ReadText(data_ + "/current/tq-agent"), "1.1.0");
  auto s = load();
  ASSERT_TRUE(s.LastReport);
  EXPECT_EQ(s.LastReport->Status, "applied");
  EXPECT_TRUE(s.LastReport->HealthGatePassed);
  EXPECT_EQ(s.LastReport->RequestID, "req-1");
  EXPECT_EQ(s.CurrentVersion, "1.1.0");
  EXPECT_EQ(s.LastApplied, "1.1.0");
  // PreviousVersion names the version that was swapped away from.
  EXPECT_EQ(s.PreviousVersion, "1.0.0");
  // Once the outcome is recorded, the staging fields are cleared.
  EXPECT_TRUE(s.StagedVersion.empty() && s.StagedPath.empty());
  EXPECT_EQ(s.StagedSHA256.empty(), false);  // kept, as the record keeps it
  // A rerun finds nothing staged.
  ASSERT_TRUE(run());
}

// The identity refusals come before anything is recorded, so they leave no report. The artifact
// and rollback-threshold refusals write a report. None of the cases stops the service or touches
// current/.
TEST_F(GuardTest, RefusalsBeforeTheSwitchTouchNoService) {
  struct Case {
    const char* name;
    std::function<void(GuardTest&)> spoil;
    std::string err;
    std::string reportStatus;  // empty: nothing recorded
    std::string reportError;
  };
  std::vector<Case> cases = {
      {"no request id",
       [](GuardTest& t) {
         ASSERT_TRUE(t.command().Update([](updater::State& s) {
           s.StagedRequestID.clear();
           return Ok();
         }));
       },
       "guard: staged command lacks safe executor identity; native recovery required", "", ""},
      {"re-enrolled", [](GuardTest& t) { t.instance_ = "ui-2"; },
       "guard: agent enrollment changed; refusing stale command", "", ""},
      {"staged file altered", [](GuardTest& t) { WriteText(t.data_ + "/versions/1.1.0/tq-agent", "1.1.1"); },
       "guard: staged artifact verification failed before switch", "failed",
       "staged artifact verification failed before switch"},
      {"two rollbacks in a row",
       [](GuardTest& t) {
         // Two recorded rollbacks equal the threshold of 2 named in the expected message, so the
         // guard halts with needs_manual.
         ASSERT_TRUE(t.state().Update([](updater::State& s) {
           s.ConsecutiveRollbacks = 2;
           return Ok();
         }));
       },
       "guard: rollback threshold reached, auto-update halted", "needs_manual",
       "rollback threshold 2 reached; auto-update halted pending manual intervention"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp is rerun per case so each spoil starts from the clean layout.
    SetUp();
    // SetUp does not touch instance_, and the re-enrolled case changes it, so it is reset here by
    // hand.
    instance_ = "ui-1";
    c.spoil(*this);
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_FALSE(stopped());
    EXPECT_EQ(ReadText(data_ + "/current/tq-agent"), "1.0.0");
    auto s = load();
    if (c.reportStatus.empty()) {
      EXPECT_FALSE(s.LastReport);
    } else {
      ASSERT_TRUE(s.LastReport);
      EXPECT_EQ(s.LastReport->Status, c.reportStatus);
      EXPECT_EQ(s.LastReport->Error, c.reportError);
    }
  }
}

// Reporting 9.9.9 makes every version probe mismatch, so the gate never gets a good sample and
// fails after its 4 samples.
TEST_F(GuardTest, FailedGateRollsBackThenSecondRollbackNeedsManual) {
  reportVersion_ = "9.9.9";
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadText(data_ + "/current/tq-agent"), "1.0.0");
  auto s = load();
  ASSERT_TRUE(s.LastReport);
  EXPECT_EQ(s.LastReport->Status, "rolled_back");
  EXPECT_EQ(s.LastReport->Error.rfind("health-gate failed: health-gate did not stabilise", 0), 0u)
      << s.LastReport->Error;
  EXPECT_EQ(s.ConsecutiveRollbacks, 1);
  EXPECT_TRUE(s.StagedVersion.empty());
  EXPECT_EQ(services_->Calls().back(), "start tq-agent");  // started again on 1.0.0

  // Staged again by the agent: the second rollback in a row halts.
  ASSERT_TRUE(state().Update([&](updater::State& x) {
    x.StagedVersion = "1.1.0";
    x.StagedPath = data_ + "/versions/1.1.0/tq-agent";
    x.LastReport.reset();
    return Ok();
  }));
  // reportVersion_ is still 9.9.9, so the gate fails again, and the second rollback in a row
  // reaches the threshold of 2.
  ASSERT_FALSE(run());
  s = load();
  EXPECT_EQ(s.LastReport->Status, "needs_manual");
  EXPECT_EQ(s.ConsecutiveRollbacks, 2);
}

// Without a version to go back to, the agent is never stopped: a failed gate
// would otherwise leave a broken binary in current/ with nothing to return to.
TEST_F(GuardTest, NoRollbackTargetRefusesBeforeStopping) {
  // Two ways to lack a target: an empty PreviousVersion, or a PreviousVersion whose directory is
  // gone.
  for (bool emptyPrevious : {true, false}) {
    SCOPED_TRACE(emptyPrevious);
    SetUp();
    if (emptyPrevious) {
      ASSERT_TRUE(state().Update([](updater::State& s) {
        s.PreviousVersion.clear();
        return Ok();
      }));
    } else {
      // The next SetUp writes versions/1.0.0 again, so the removal does not leak into the other
      // case.
      std::filesystem::remove_all(data_ + "/versions/1.0.0");
    }
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_FALSE(stopped());
    auto s = load();
    EXPECT_EQ(s.ConsecutiveFailures, 1);
    ASSERT_TRUE(s.LastReport);
    EXPECT_EQ(s.LastReport->Status, "failed");
    EXPECT_EQ(s.LastReport->Error.rfind("transition to 1.1.0 failed before swap: no rollback target", 0), 0u)
        << s.LastReport->Error;
  }
}

// Each run waits out the 300ms stop budget and counts one pre-swap failure. The third consecutive
// failure reaches the threshold and is recorded as needs_manual instead of failed.
TEST_F(GuardTest, StopThatNeverCompletesCountsTowardsTheThreshold) {
  ignoreStop_ = true;
  for (int i = 1; i <= 3; ++i) {
    auto st = run();
    ASSERT_FALSE(st);
    auto s = load();
    EXPECT_EQ(s.ConsecutiveFailures, i);
    EXPECT_EQ(s.LastReport->Status, i < 3 ? "failed" : "needs_manual");
    EXPECT_NE(s.LastReport->Error.find("transition to 1.1.0 failed before swap: stopping service before swap: service "
                                       "stop did not complete in budget: context deadline exceeded"),
              std::string::npos)
        << s.LastReport->Error;
  }
  EXPECT_EQ(ReadText(data_ + "/current/tq-agent"), "1.0.0");
  // At the threshold the guard refuses without writing the same report again.
  auto before = load().LastReport;
  auto st = run();
  EXPECT_EQ(st.error().message(), "guard: pre-swap failure threshold reached, auto-update halted");
  // Equality with the saved report shows the refusal at the threshold wrote nothing.
  EXPECT_EQ(load().LastReport, before);
}

TEST(VersionTextTest, ParsesAndCompares) {
  EXPECT_EQ(parseVersionOutput("tq-agent version 1.4.0 (linux/amd64)\n"), "1.4.0");
  EXPECT_EQ(parseVersionOutput(" 1.4.0 \n"), "1.4.0");
  // Without a word after "version", the whole trimmed text comes back unchanged.
  EXPECT_EQ(parseVersionOutput("something version"), "something version");
  EXPECT_TRUE(sameVersion("v1.4.0", "1.4.0"));
  // One lower-case 'v' and then one upper-case 'V' are stripped.
  EXPECT_TRUE(sameVersion("vV1.4.0", "1.4.0"));
  // Versions are compared as text, so "1.2" and "1.2.0" differ.
  EXPECT_FALSE(sameVersion("1.2", "1.2.0"));
  // Empty versions never count as the same.
  EXPECT_FALSE(sameVersion("", ""));
}

}  // namespace
}  // namespace tq::guard
