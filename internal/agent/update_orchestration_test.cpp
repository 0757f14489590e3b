// The agent's side of a self-update without a network: policy handling,
// component reports, the failure record of a check and the outcome report's
// drain and acknowledgement, the guard's launch.
#include "internal/agent/update_orchestration.h"

#include <gtest/gtest.h>

#include "internal/platform/service_control_fake.h"
#include "tests/support/release_fakes.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace tq::agent {
namespace {

using namespace std::chrono_literals;

// The in-memory credentials carry the same ids as offer(), so offerMatches holds. saves counts
// persistence calls.
class MemCreds final : public CredentialStore {
 public:
  enrollment::Credentials c{.UpdateInstanceID = "ui-1", .AgentID = "agent-1"};
  int saves = 0;
  Result<enrollment::Credentials> Load() override { return c; }
  Status SaveIfCurrent(const enrollment::Credentials& n) override {
    ++saves;
    c = n;
    return Ok();
  }
};

// Every download fails, so every check ends in a staging error carrying this message.
class FailingSource final : public updater::ReleaseSource {
 public:
  Result<broker::ReleaseDownload> DownloadRelease(const Context&, std::string_view) override {
    return Fail("fetching release descriptor: connection refused");
  }
};

class ManagedUpdatesTest : public ::testing::Test {
 protected:
  // Options over this test's directory with `source` behind the update check.
  ManagedUpdatesOptions options(std::shared_ptr<updater::ReleaseSource> source) {
    // The updater and ManagedUpdates use the same state directory, so the failure records and
    // staged state the tests read are in one store.
    updater::UpdaterOptions uo;
    uo.versionsDir = dir() + "/versions";
    uo.binaryName = "tq-agent";
    uo.client = std::move(source);
    uo.state = updater::NewStateStore(dir());
    uo.currentVersion = "1.0.0";
    ManagedUpdatesOptions o;
    o.credentials = creds_;
    o.updater = std::make_shared<updater::Updater>(std::move(uo));
    o.state = updater::NewStateStore(dir());
    o.command = updater::NewCommandStore(dir());
    o.version = "1.0.0";
    return o;
  }
  // There is no platform or service controller here, so handleAvailableUpdate stops at
  // managedUpdateSupported. Tests call runUpdateTask directly instead.
  std::shared_ptr<ManagedUpdates> make() {
    return std::make_shared<ManagedUpdates>(options(std::make_shared<FailingSource>()));
  }
  // A host where managed update is possible: the agent's binary, the guard's
  // program and unit, and a release source that serves a signed 1.1.0.
  std::shared_ptr<ManagedUpdates> makeManaged(std::shared_ptr<platform::FakeServiceControl> services) {
    auto plat = platform::NewPlatform(dir(), services);
    std::filesystem::create_directories(std::filesystem::path(plat->BinaryPath()).parent_path());
    testsupport::WriteText(plat->BinaryPath(), "agent");
    testsupport::WriteText(dir() + "/guard", "guard");
    // The guard is installed stopped, with a quoted image path pointing at the file just written,
    // which satisfies managedUpdateSupported.
    services->Install(std::string(kGuardService), platform::ServiceState::Stopped);
    services->SetImagePath(std::string(kGuardService), "\"" + dir() + "/guard\"");
    auto src = std::make_shared<testsupport::FakeReleaseSource>();
    src->r.describe("1.1.0");
    // sha_ is the hex SHA-256 of the fake release's binary; signedOffer carries it in place of the
    // placeholder hash.
    sha_ = crypto::HexEncode(crypto::Sha256(src->r.binary));
    ManagedUpdatesOptions o = options(src);
    o.plat = plat;
    o.services = services;
    return std::make_shared<ManagedUpdates>(std::move(o));
  }
  broker::AvailableUpdate signedOffer() const {
    auto o = offer();
    o.sha256 = sha_;
    o.size = 5000;
    return o;
  }
  std::string dir() const { return dir_.path().string(); }
  // The ids match MemCreds, and request_id and release_id appear in the failure report and error
  // text checked below.
  static broker::AvailableUpdate offer(std::string version = "1.1.0") {
    broker::AvailableUpdate o;
    o.agent_id = "agent-1";
    o.update_instance_id = "ui-1";
    o.request_id = "req-1";
    o.release_id = "rel-1";
    o.version = std::move(version);
    o.sha256 = "ab";
    o.size = 2;
    return o;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<MemCreds> creds_ = std::make_shared<MemCreds>();
  std::string sha_;
};

// The cases cover an empty map (all defaults), valid values, invalid mode and channel with the
// clamps 5000 to 1440 and -5 to 0, and wrong value types ignored. nullopt gives the same defaults,
// still applied.
TEST(UpdatePolicyTest, ReadsAMapWithDefaultsAndClamps) {
  struct Case {
    JsonMap in;
    ManagedUpdatePolicy want;
  };
  std::vector<Case> cases = {
      {JsonMap::object(), {true, "disabled", "stable", 0, 0}},
      {JsonMap{{"update_mode", "managed"},
               {"channel", "beta"},
               {"maintenance_window_start_utc", 90},
               {"maintenance_window_duration_min", 60}},
       {true, "managed", "beta", 90, 60}},
      {JsonMap{{"update_mode", "auto"},
               {"channel", "nightly"},
               {"maintenance_window_start_utc", 5000},
               {"maintenance_window_duration_min", -5}},
       {true, "disabled", "stable", 1440, 0}},
      {JsonMap{{"update_mode", 3}, {"maintenance_window_start_utc", "x"}}, {true, "disabled", "stable", 0, 0}},
  };
  for (auto& c : cases) {
    auto got = updatePolicyFromMap(c.in);
    EXPECT_TRUE(got.applied);
    EXPECT_TRUE(got.sameValues(c.want)) << c.in.dump();
  }
  EXPECT_TRUE(updatePolicyFromMap(std::nullopt).sameValues({true, "disabled", "stable", 0, 0}));
}

TEST(GuardImagePathTest, TakesTheExecutable) {
  EXPECT_EQ(guardExePathFromImagePath("  \"/opt/a b/guard\" --x "), "/opt/a b/guard");
  EXPECT_EQ(guardExePathFromImagePath("/usr/bin/guard run"), "/usr/bin/guard");
  EXPECT_EQ(guardExePathFromImagePath("\"/unterminated"), "");
  EXPECT_EQ(guardExePathFromImagePath("   "), "");
}

// restorePolicy does not save. Two identical applyPolicy calls save once, and nullopt changes
// nothing. The persisted map holds exactly the four normalised keys.
TEST_F(ManagedUpdatesTest, SamePolicyIsPersistedOnceAndRestoreDoesNotPersist) {
  auto m = make();
  m->restorePolicy(JsonMap{{"update_mode", "manual"}}, "agent-1");
  EXPECT_EQ(m->policy().updateMode, "manual");
  EXPECT_EQ(creds_->saves, 0);
  JsonMap p{{"update_mode", "managed"}, {"channel", "stable"}};
  m->applyPolicy(p);
  m->applyPolicy(p);
  m->applyPolicy(std::nullopt);  // absent: no change
  EXPECT_EQ(creds_->saves, 1);
  EXPECT_EQ(creds_->c.AgentUpdatePolicy["update_mode"], "managed");
  EXPECT_EQ(creds_->c.AgentUpdatePolicy.size(), 4u);
}

// Three identical offers queue one report and a new version queues a second. Removing one drops
// the oldest, leaving 2.1.
TEST_F(ManagedUpdatesTest, StreamingComponentOfferIsReportedOncePerVersion) {
  auto m = make();
  auto s = offer("2.0");
  s.component = "streaming-service";
  for (int i = 0; i < 3; ++i) m->handleComponentUpdates(Context::Background(), {s}, "", "");
  ASSERT_EQ(m->snapshotCompReports().size(), 1u);
  EXPECT_EQ(m->snapshotCompReports()[0].error, "not_supported_windows");
  s.version = "2.1";
  m->handleComponentUpdates(Context::Background(), {s}, "", "");
  EXPECT_EQ(m->snapshotCompReports().size(), 2u);
  m->removeSentCompReports(1);
  ASSERT_EQ(m->snapshotCompReports().size(), 1u);
  EXPECT_EQ(m->snapshotCompReports()[0].target_version, "2.1");
}

// The window starts at 0 and lasts 1440 minutes, so the gate passes and the failing download
// produces a failed report. The expected error shows the updater's wrapping.
TEST_F(ManagedUpdatesTest, FailedCheckIsReportedUntilAcknowledged) {
  auto m = make();
  m->runUpdateTask(Context::Background(), offer(), {true, "managed", "stable", 0, 1440});
  auto r = m->drainReport();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->update_instance_id, "ui-1");
  EXPECT_EQ(r->request_id, "req-1");
  EXPECT_EQ(r->from_version, "1.0.0");
  EXPECT_EQ(r->target_version, "1.1.0");
  EXPECT_EQ(r->error, "downloading release rel-1: fetching release descriptor: connection refused");
  // Not acknowledged (heartbeat failed): sent again.
  ASSERT_TRUE(m->drainReport());
  // A different outcome is not removed by this acknowledgement.
  auto other = *r;
  other.status = "applied";
  m->reportSent(other);
  ASSERT_TRUE(m->drainReport());
  m->reportSent(*r);
  EXPECT_FALSE(m->drainReport());
}

// Managed update needs the guard's service and the program it runs; an offer
// is otherwise left alone (nothing downloaded, nothing started).
TEST_F(ManagedUpdatesTest, OfferNeedsTheGuardServiceAndItsProgram) {
  const std::string guard(kGuardService);
  struct Case {
    std::string name;
    std::function<void(platform::FakeServiceControl&)> spoil;
  };
  // Each case starts from a working host and breaks one part after the policy is applied.
  const Case cases[] = {
      {"not registered", [&](auto& s) { s.Uninstall(guard); }},
      {"no program in its command line", [&](auto& s) { s.SetImagePath(guard, ""); }},
      {"its program missing", [&](auto& s) { s.SetImagePath(guard, "\"" + dir() + "/gone\" --x"); }},
  };
  for (const auto& c : cases) {
    auto services = std::make_shared<platform::FakeServiceControl>();
    auto m = makeManaged(services);
    m->applyPolicy(JsonMap{{"update_mode", "managed"}, {"maintenance_window_duration_min", 1440}});
    c.spoil(*services);
    m->handleAvailableUpdate(Context::Background(), signedOffer());
    // waitIdle succeeds even when no task was dispatched, because the in-flight flag was never
    // set.
    ASSERT_TRUE(m->waitIdle(5s)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir() + "/versions/1.1.0")) << c.name;
    auto calls = services->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start tq-agent-update"), 0) << c.name;
  }
  // The same with everything in place does stage and start the guard.
  auto services = std::make_shared<platform::FakeServiceControl>();
  auto m = makeManaged(services);
  m->applyPolicy(JsonMap{{"update_mode", "managed"}, {"maintenance_window_duration_min", 1440}});
  m->handleAvailableUpdate(Context::Background(), signedOffer());
  // The start happens on the detached task, so the test polls for it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto calls = services->Calls();
        return std::count(calls.begin(), calls.end(), "start tq-agent-update") == 1;
      },
      5s));
  EXPECT_TRUE(m->waitIdle(5s));
  EXPECT_TRUE(std::filesystem::exists(dir() + "/versions/1.1.0/tq-agent"));
}

// A rollback restarts the agent while the guard is still finishing: a
// launch that finds the guard active starts nothing, so it must not count as
// launched, or the release offered again is never retried.
TEST_F(ManagedUpdatesTest, GuardStillActiveIsAskedAgainAtTheNextOffer) {
  // Calling runUpdateTask directly bypasses the in-flight gate, so each call runs a full task.
  auto services = std::make_shared<platform::FakeServiceControl>();
  auto m = makeManaged(services);
  const ManagedUpdatePolicy p{true, "managed", "stable", 0, 1440};
  auto starts = [&] {
    auto calls = services->Calls();
    return std::count(calls.begin(), calls.end(), "start tq-agent-update");
  };

  // A running guard makes startGuardService return false, so the claim is cleared and nothing
  // starts.
  services->SetState(std::string(kGuardService), platform::ServiceState::Running);
  m->runUpdateTask(Context::Background(), signedOffer(), p);
  EXPECT_EQ(starts(), 0);

  services->SetState(std::string(kGuardService), platform::ServiceState::Stopped);
  m->runUpdateTask(Context::Background(), signedOffer(), p);
  EXPECT_EQ(starts(), 1);
  // The fake moves the unit to StartPending when it is started.
  EXPECT_EQ(services->StatusOf(std::string(kGuardService))->state,
            static_cast<int>(platform::ServiceState::StartPending));

  // Launched once: the same version is not launched again while it runs.
  services->SetState(std::string(kGuardService), platform::ServiceState::Stopped);
  // The claim for 1.1.0 is still held because no report was drained, so claimUpdatePending refuses
  // and no start is issued.
  m->runUpdateTask(Context::Background(), signedOffer(), p);
  EXPECT_EQ(starts(), 1);
}

}  // namespace
}  // namespace tq::agent
