/*
 * Tests the readiness collector through a fixture that injects a fixed boot ID, a fixed clock and
 * a mutex-guarded setup state, and captures log output in memory. The checks cover report fields
 * and JSON layout, logging only on change, concurrent Collect calls and the stopping report; on
 * Linux they also read the real boot ID and walk the cloud-init rule through a temporary
 * file-system root.
 */
#include "internal/desktopready/desktopready.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_root.h"
#ifdef __linux__
#include "tests/support/os.h"
#endif

namespace tq::desktopready {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps every write; with() returns the lines holding a substring, and both sides lock because the
// concurrent test logs from several threads.
class CaptureWriter final : public log::Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu);
    lines.emplace_back(b);
    return b.size();
  }
  std::vector<std::string> with(std::string_view needle) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// setup is read by the collector under mu while set() may replace it from the test thread.
struct Fixture {
  std::shared_ptr<CaptureWriter> w = std::make_shared<CaptureWriter>();
  std::pair<bool, std::string> setup{true, ""};
  std::mutex mu;
  std::unique_ptr<Collector> c;
  Fixture() {
    CollectorOptions o;
    o.osSetup = [this] {
      std::lock_guard lk(mu);
      return setup;
    };
    o.bootID = [] { return std::string("1700000000"); };
    o.now = [] { return SysTime(std::chrono::seconds(1700000123)); };
    // A text handler writes key=value lines, which the tests match as substrings.
    c = std::make_unique<Collector>(log::Logger(log::NewTextHandler(w)), o);
  }
  void set(bool complete, std::string note) {
    std::lock_guard lk(mu);
    setup = {complete, std::move(note)};
  }
};

TEST(Collector, ReportsAndReasons) {
  Fixture f;
  // Last is empty until the first Collect.
  EXPECT_FALSE(f.c->Last());
  f.set(false, "");
  auto r = f.c->Collect(false);
  EXPECT_FALSE(r.Ready);
  // ElementsAre checks order as well: the setup reason comes first.
  EXPECT_THAT(r.Reasons, ElementsAre("os_setup_in_progress", "service_unreachable"));
  EXPECT_EQ(r.BootID, "1700000000");
  EXPECT_EQ(r.CheckedAt, 1700000123);
  EXPECT_EQ(f.c->Last(), r);

  f.set(true, "");
  r = f.c->Collect(true);
  EXPECT_TRUE(r.Ready);
  // The exact dump pins the field order and the empty reasons as [].
  EXPECT_EQ(ToJSON(r).dump(), R"({"protocol":1,"ready":true,"boot_id":"1700000000","os_setup_complete":true,)"
                              R"("service_reachable":true,"reasons":[],"checked_at":1700000123})");
}

TEST(Collector, LogsOnlyChanges) {
  Fixture f;
  // Ten identical calls log readiness and setup state once each, since only the first call differs
  // from the stored state.
  for (int i = 0; i < 10; ++i) f.c->Collect(false);
  EXPECT_EQ(f.w->with("desktop readiness changed").size(), 1u);
  EXPECT_EQ(f.w->with("msg=\"os setup state\"").size(), 1u);
  EXPECT_THAT(f.w->with("desktop readiness changed")[0],
              HasSubstr("msg=\"desktop readiness changed\" component=desktop_readiness ready=false "
                        "reasons=[service_unreachable] service_reachable=false"));
  // Setup is complete, so a reachable service flips Ready to true and logs a second change.
  f.c->Collect(true);
  EXPECT_EQ(f.w->with("desktop readiness changed").size(), 2u);

  // An unreadable setup state is assumed complete and warned about once per note.
  f.set(true, "os_state_unknown:stat /x: permission denied");
  f.c->Collect(true);
  f.c->Collect(true);
  // The same note twice warns once; the new note below warns again while Ready stays true, so the
  // readiness count stays at 2.
  EXPECT_EQ(f.w->with("os setup state unknown, assuming complete").size(), 1u);
  f.set(true, "os_state_unknown:other");
  f.c->Collect(true);
  EXPECT_EQ(f.w->with("os setup state unknown, assuming complete").size(), 2u);
  EXPECT_EQ(f.w->with("desktop readiness changed").size(), 2u);
}

TEST(Collector, ConcurrentChecks) {
  Fixture f;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      // (i + j) % 2 alternates reachability, so Ready keeps flipping across four threads sharing
      // one collector.
      for (int j = 0; j < 50; ++j) f.c->Collect((i + j) % 2 == 0);
    });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(f.c->Last());
}

TEST(Stopping, CopiesTheLastReportOrTheBootID) {
  SysTime now(std::chrono::seconds(1700000999));
  // Without a last report both flags are false and the boot ID comes from bootID().
  auto s = Stopping(std::nullopt, now);
  EXPECT_FALSE(s.Ready);
  EXPECT_FALSE(s.OSSetupComplete);
  EXPECT_FALSE(s.ServiceReachable);
  EXPECT_EQ(s.BootID, bootID());
  EXPECT_THAT(s.Reasons, ElementsAre("agent_stopping"));
  EXPECT_EQ(s.CheckedAt, 1700000999);

  // Fields in declaration order: Protocol, Ready, BootID, OSSetupComplete, ServiceReachable,
  // Reasons, CheckedAt.
  Report last{1, true, "42", true, true, {}, 5};
  s = Stopping(last, now);
  // Boot ID and flags are copied, Ready is forced false and CheckedAt comes from now.
  EXPECT_EQ(s, (Report{1, false, "42", true, true, {"agent_stopping"}, 1700000999}));
}

#ifdef __linux__
TEST(LinuxSetup, BootIDAndCloudInit) {
  std::string id = bootID();
  ASSERT_FALSE(id.empty());
  int64_t boot = std::stoll(id);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_GT(boot, 0);
  EXPECT_LE(boot, now.count());
  // A second call returns the value computed by the first.
  EXPECT_EQ(bootID(), id);

  namespace fs = std::filesystem;
  testsupport::TempDir tmp("ready");
  ASSERT_TRUE(tmp.ok());
  const fs::path root = tmp.path();
  auto touch = [&](const std::string& p) {
    // substr(1) drops the leading slash; joining an absolute path with / would replace root
    // instead of landing under it.
    fs::create_directories((root / p.substr(1)).parent_path());
    std::ofstream(root / p.substr(1)) << "";
  };
  auto state = [&] { return cloudInitState(root.string()); };

  EXPECT_EQ(state(), std::make_pair(true, std::string()));  // not installed
  touch("/usr/bin/cloud-init");
  // Installed but with no run directory: it will not run this boot, so complete.
  EXPECT_EQ(state(), std::make_pair(true, std::string()));  // not started this boot
  fs::create_directories(root / "run/cloud-init");
  EXPECT_EQ(state(), std::make_pair(false, std::string()));  // running
  touch("/run/cloud-init/result.json");
  EXPECT_EQ(state(), std::make_pair(true, std::string()));  // finished
  fs::remove(root / "run/cloud-init/result.json");
  touch("/etc/cloud/cloud-init.disabled");
  EXPECT_EQ(state(), std::make_pair(true, std::string()));
  fs::remove(root / "etc/cloud/cloud-init.disabled");

  // Root can search any directory, so the permission case runs only without it.
  if (!testsupport::RunningAsRoot()) {
    // A directory we may not search: unknown, assumed complete.
    EXPECT_TRUE(testsupport::SetFileMode((root / "run/cloud-init").string(), 0));
    auto s = state();
    // The mode is restored before any check, so the clean-up at the end can remove the directory.
    EXPECT_TRUE(testsupport::SetFileMode((root / "run/cloud-init").string(), 0755));
    EXPECT_TRUE(s.first);
    EXPECT_THAT(s.second, HasSubstr("os_state_unknown:stat "));
  }
  // A file where a directory should be reads as absent, not as unknown.
  fs::remove_all(root / "etc");
  // /etc is now a file, so stat below it fails with ENOTDIR and reads as absent; the run directory
  // exists without result.json, so setup is in progress.
  touch("/etc");
  EXPECT_EQ(state(), std::make_pair(false, std::string()));
  fs::remove_all(root);
}
#endif

}  // namespace
}  // namespace tq::desktopready
