// The per-beat look over a process table built in a temp directory: the
// servers of the last walk are checked by pid, and anything that no longer
// matches sends the observer back to the full walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/proc_probe.h"

#ifdef __linux__
#include <filesystem>

#include "tests/support/temp_root.h"
#endif

namespace tq::agent {
namespace {

#ifdef __linux__

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Field;
using testsupport::WriteText;

class ProcRecheckTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    root_ = dir_.path().string();
    WriteText(root_ + "/svc/config.json", R"({"server_exe":"bin/Veltano-server"})");
    WriteText(root_ + "/proc/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
    addProcess(1, "bash", "/usr/bin/bash", 10, std::string("USER=root\0", 10));
    addServer(4242, 500, "s1");
  }

  // A process entry: stat with state and start time, the exe link, environ.
  void addProcess(int pid, const std::string& comm, const std::string& exe, uint64_t start, const std::string& env,
                  char state = 'S') {
    const std::string d = fmt::format("{}/proc/{}", root_, pid);
    fs::remove_all(d);
    std::string stat = fmt::format("{} ({}) {} ", pid, comm, state);
    for (int i = 4; i < 22; ++i) stat += "0 ";
    WriteText(d + "/stat", stat + fmt::format("{} 0 0\n", start));
    fs::create_symlink(exe, d + "/exe");
    WriteText(d + "/environ", env);
  }
  void addServer(int pid, uint64_t start, const std::string& sid,
                 const std::string& exe = "/opt/tq/bin/Veltano-server") {
    addProcess(pid, "Veltano-server", exe, start,
               fmt::format("USER=alice{}DISPLAY=:5{}TQ_SESSION_ID={}{}", '\0', '\0', sid, '\0'));
  }

  ProcProbe probe() const { return ProcProbe(root_ + "/svc/config.json", root_ + "/proc"); }

  testsupport::TempDir dir_{"tq-proc-recheck"};
  std::string root_;
};

auto sessionIDs(const tqservice::LocalObservation& o) {
  std::vector<std::string> ids;
  for (const auto& s : o.live) ids.push_back(s.SessionID);
  return ids;
}

TEST_F(ProcRecheckTest, KnownServerIsCheckedByPidWithoutWalking) {
  auto p = probe();
  tqservice::LocalObserver obs(100);
  auto first = obs.observe(&p, "s1");
  ASSERT_FALSE(first.err);
  ASSERT_THAT(first.live, ElementsAre(Field(&tqservice::LocalSession::PID, 4242)));
  EXPECT_EQ(p.walks(), 1u);
  for (int i = 0; i < 5; ++i) {
    auto again = obs.observe(&p, "s1");
    ASSERT_FALSE(again.err);
    EXPECT_EQ(again.live, first.live);  // same pid, user, display and start time
    EXPECT_EQ(again.unreadable, 0);
  }
  EXPECT_EQ(p.walks(), 1u);

  // A session the TQ Service announced that the known servers do not carry.
  auto other = obs.observe(&p, "s9");
  EXPECT_EQ(p.walks(), 2u);
  EXPECT_THAT(sessionIDs(other), ElementsAre("s1"));
  // An announcement makes the next look walk, whatever the pid says.
  obs.invalidate();
  (void)obs.observe(&p, "s1");
  EXPECT_EQ(p.walks(), 3u);
  (void)obs.observe(&p, "s1");
  EXPECT_EQ(p.walks(), 3u);
}

TEST_F(ProcRecheckTest, ChangedOrEndedServerFallsBackToTheWalk) {
  struct Case {
    const char* what;
    std::function<void(ProcRecheckTest&)> change;
    std::vector<std::string> want;  // session ids the walk then finds
  };
  const std::vector<Case> cases = {
      {"pid reused by a server of the same session", [](ProcRecheckTest& t) { t.addServer(4242, 900, "s1"); }, {"s1"}},
      {"pid reused by another program (exe)",
       [](ProcRecheckTest& t) {
         t.addProcess(4242, "sleep", "/usr/bin/sleep", 500, std::string("TQ_SESSION_ID=s1\0", 17));
       },
       {}},
      {"same process, other session", [](ProcRecheckTest& t) { t.addServer(4242, 500, "s3"); }, {"s3"}},
      {"server exited (zombie)",
       [](ProcRecheckTest& t) { t.addProcess(4242, "Veltano-server", "/opt/tq/bin/Veltano-server", 500, "", 'Z'); },
       {}},
      {"server gone", [](ProcRecheckTest& t) { fs::remove_all(t.root_ + "/proc/4242"); }, {}},
      {"server_exe renamed in config.json",
       [](ProcRecheckTest& t) { WriteText(t.root_ + "/svc/config.json", R"({"server_exe":"bin/Other"})"); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(root_ + "/svc/config.json", R"({"server_exe":"bin/Veltano-server"})");
    addServer(4242, 500, "s1");
    auto p = probe();
    tqservice::LocalObserver obs(100);
    ASSERT_THAT(sessionIDs(obs.observe(&p)), ElementsAre("s1"));
    c.change(*this);
    auto after = obs.observe(&p);
    EXPECT_EQ(p.walks(), 2u);
    EXPECT_FALSE(after.err);
    EXPECT_EQ(sessionIDs(after), c.want);
  }
}

TEST_F(ProcRecheckTest, WalksEveryNthLookAndWheneverItCannotVouch) {
  auto p = probe();
  tqservice::LocalObserver obs(3);
  for (int i = 0; i < 7; ++i) ASSERT_THAT(sessionIDs(obs.observe(&p, "s1")), ElementsAre("s1"));
  EXPECT_EQ(p.walks(), 3u);  // looks 1, 4 and 7

  // A walk that failed vouches for nothing, even once the table is back.
  fs::rename(root_ + "/proc", root_ + "/proc.away");
  obs.invalidate();
  EXPECT_TRUE(obs.observe(&p, "s1").err);
  fs::rename(root_ + "/proc.away", root_ + "/proc");
  EXPECT_THAT(sessionIDs(obs.observe(&p, "s1")), ElementsAre("s1"));
  EXPECT_EQ(p.walks(), 4u);

  // No server known: every look walks.
  fs::remove_all(root_ + "/proc/4242");
  auto q = probe();
  tqservice::LocalObserver none(100);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(none.observe(&q).live.empty());
  EXPECT_EQ(q.walks(), 3u);

  // A candidate that could not be inspected: the pid of the other proves
  // nothing about it, so every look walks and reports it.
  addServer(4242, 500, "s1");
  addServer(77, 600, "s7");
  fs::remove(root_ + "/proc/77/environ");
  fs::create_directory(root_ + "/proc/77/environ");  // reading it fails
  auto r = probe();
  tqservice::LocalObserver partial(100);
  for (int i = 0; i < 3; ++i) {
    auto o = partial.observe(&r, "s1");
    EXPECT_THAT(sessionIDs(o), ElementsAre("s1"));
    EXPECT_EQ(o.unreadable, 1);
  }
  EXPECT_EQ(r.walks(), 3u);
}

#endif

}  // namespace
}  // namespace tq::agent
