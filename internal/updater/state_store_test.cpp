/*
 * Tests the state encoding and StateStore within one process: exact file text for empty and full
 * states, and decode rules for offsets, nulls, unknown keys and type errors. They also check that
 * failed mutations and damaged files leave the file untouched, where a missing directory fails,
 * and which stale lock files are taken over. File tests run in the fixture's fresh root and
 * compare the directory listing to show that no temp or lock file is left.
 */
#include "internal/updater/state_store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/updater/state_store_fixture.h"
#include "tests/support/os.h"
#include "tests/support/temp_root.h"

namespace tq::updater {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

class StateStoreTest : public StateStoreFixture {
 protected:
  // Backdates the lock file's modification time, which the stale-lock rules read as its age.
  static void setAge(const std::string& path, seconds age) {
    ASSERT_TRUE(testsupport::SetModTime(path, system_clock::now() - age));
  }
};

// Builds a UTC time with nanoseconds; for example at(2024, 3, 15, 10, 20, 30, 123400000) encodes
// as 10:20:30.1234Z, with trailing zeros dropped.
SysTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns) {
  return time_point_cast<SysTime::duration>(sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} +
                                            nanoseconds{ns});
}

// Empty strings, a zero staged size and an absent report are left out, while the zero time and
// zero counters stay.
TEST(StateEncoding, EmptyStateKeepsOnlyAlwaysWrittenMembers) {
  EXPECT_EQ(EncodeState(State{}),
            "{\n  \"last_checked_at\": \"0001-01-01T00:00:00Z\",\n  \"consecutive_rollbacks\": 0,\n"
            "  \"consecutive_failures\": 0\n}");
}

TEST(StateEncoding, FullStateMemberOrderAndTimes) {
  State s;
  s.StagedSHA256 = "ab12";
  s.StagedSize = 1234567;
  s.LastCheckedAt = at(2024, 3, 15, 10, 20, 30, 123400000);
  s.CurrentVersion = "1.0.0";
  s.StagedVersion = "1.1.0";
  s.StagedPath = "/var/lib/tq-agent/versions/1.1.0/tq-agent";
  s.StagedInstanceID = "inst";
  s.StagedAgentID = "agent";
  s.StagedRequestID = "req";
  s.StagedReleaseID = "rel";
  s.LastApplied = "0.9.0";
  s.PreviousVersion = "0.8.0";
  s.ConsecutiveRollbacks = 2;
  s.ConsecutiveFailures = 3;
  // The empty RequestID and Error vanish from the nested object and decode back as empty, so the
  // round trip still compares equal.
  s.LastReport = Report{.RequestID = "",
                        .Product = "agent",
                        .FromVersion = "1.0.0",
                        .TargetVersion = "1.1.0",
                        .Status = "failed",
                        .HealthGatePassed = false,
                        .Error = "",
                        .ReportedAt = at(2024, 3, 15, 10, 20, 31, 0)};
  const std::string want = R"({
  "staged_sha256": "ab12",
  "staged_size": 1234567,
  "last_checked_at": "2024-03-15T10:20:30.1234Z",
  "current_version": "1.0.0",
  "staged_version": "1.1.0",
  "staged_path": "/var/lib/tq-agent/versions/1.1.0/tq-agent",
  "staged_instance_id": "inst",
  "staged_agent_id": "agent",
  "staged_request_id": "req",
  "staged_release_id": "rel",
  "last_applied": "0.9.0",
  "previous_version": "0.8.0",
  "consecutive_rollbacks": 2,
  "consecutive_failures": 3,
  "last_report": {
    "product": "agent",
    "from_version": "1.0.0",
    "target_version": "1.1.0",
    "status": "failed",
    "health_gate_passed": false,
    "reported_at": "2024-03-15T10:20:31Z"
  }
})";
  EXPECT_EQ(EncodeState(s), want);
  auto back = DecodeState(want);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, s);

  s.LastReport->RequestID = "r1";
  s.LastReport->Error = "boom";
  // One nanosecond past the second forces all nine fraction digits in reported_at.
  s.LastReport->ReportedAt = at(2024, 3, 15, 10, 20, 31, 1);
  std::string text = EncodeState(s);
  EXPECT_NE(text.find("\"request_id\": \"r1\",\n    \"product\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"error\": \"boom\",\n    \"reported_at\": \"2024-03-15T10:20:31.000000001Z\""),
            std::string::npos)
      << text;
}

TEST(StateEncoding, DecodeRules) {
  // Offsets are converted to UTC; unknown keys are ignored; null is zero.
  auto s = DecodeState(R"({"last_checked_at":"2024-03-15T12:20:30.5+02:00","unknown":[1,2],)"
                       R"("staged_version":null,"consecutive_failures":7})");
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_EQ(s->LastCheckedAt, at(2024, 3, 15, 10, 20, 30, 500000000));
  EXPECT_EQ(s->ConsecutiveFailures, 7);
  EXPECT_FALSE(s->LastReport);
  // A file holding null is the empty state (it used to fail to load).
  auto null = DecodeState(" null\n");
  ASSERT_TRUE(null) << null.error().what();
  EXPECT_EQ(EncodeState(*null), EncodeState(State{}));

  // Each input holds one fault: a string or a fraction in a counter, a bool in the size, a number
  // in a string, an unparsable time, a wrong type inside the report, a report that is an array, a
  // top-level array, truncated text and empty text.
  for (const char* bad : {R"({"consecutive_failures":"7"})", R"({"consecutive_failures":1.5})",
                          R"({"staged_size":true})", R"({"staged_version":3})", R"({"last_checked_at":"yesterday"})",
                          R"({"last_report":{"health_gate_passed":"yes"}})", R"({"last_report":[]})", "[]", "{", ""}) {
    EXPECT_FALSE(DecodeState(bad)) << bad;
  }
}

TEST_F(StateStoreTest, LoadMissingFileIsEmptyState) {
  auto s = NewStateStore(root_).Load();
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_EQ(s->ConsecutiveFailures, 0);
  EXPECT_EQ(s->ConsecutiveRollbacks, 0);
  EXPECT_FALSE(s->LastReport);
  EXPECT_EQ(*s, State{});
}

TEST_F(StateStoreTest, UpdateWritesFileAndLeavesNothingElse) {
  auto store = NewStateStore(root_);
  ASSERT_TRUE(store.Update(increment));
  ASSERT_TRUE(store.Update([](State& s) -> Status {
    s.LastReport = Report{.Product = "agent", .Status = "applied", .HealthGatePassed = true};
    return Ok();
  }));
  auto s = store.Load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ConsecutiveFailures, 1);
  ASSERT_TRUE(s->LastReport);
  EXPECT_EQ(s->LastReport->Status, "applied");
  EXPECT_EQ(entries(), std::vector<std::string>{"update.json"});
  // writeAtomic's perm of 0600 is the mode of the replaced file.
  EXPECT_EQ(mode(store.path()), 0600u);
  EXPECT_EQ(read(store.path()), EncodeState(*s));

  // The command store is a second file with its own lock.
  auto cmd = NewCommandStore(root_);
  EXPECT_EQ(cmd.path(), root_ + "/update-command.json");
  EXPECT_EQ(cmd.lockPath(), root_ + "/update-command.json.lock");
  ASSERT_TRUE(cmd.Update([](State& c) -> Status {
    c.StagedAgentID = "a1";
    return Ok();
  }));
  // Each store's lock is gone after its Update, so only the two data files remain.
  EXPECT_EQ(entries(), (std::vector<std::string>{"update-command.json", "update.json"}));
}

TEST_F(StateStoreTest, FailuresLeaveFileByteForByte) {
  auto store = NewStateStore(root_);
  ASSERT_TRUE(store.Update(increment));
  const std::string before = read(store.path());

  // A mutation that fails: its error comes back unchanged, nothing is written.
  const Error refuse = Error::Sentinel("not now");
  // The mutation changes the state before failing, and that change must not reach disk.
  auto st = store.Update([&](State& s) -> Status {
    s.ConsecutiveFailures = 99;
    return Fail(refuse);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), refuse));
  EXPECT_EQ(read(store.path()), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"update.json"});  // lock released

  // A damaged file is never silently replaced.
  write(store.path(), "{\"consecutive_failures\": 1,");
  auto loaded = store.Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("parsing update state " + store.path() + ": "))
      << loaded.error().message();
  bool called = false;
  st = store.Update([&](State&) -> Status {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(called);
  EXPECT_EQ(read(store.path()), "{\"consecutive_failures\": 1,");
  EXPECT_EQ(entries(), std::vector<std::string>{"update.json"});
}

TEST_F(StateStoreTest, MissingDirectoryFailsAtTheLock) {
  // Nothing creates the absent directory first: the lock file cannot be opened in it, so Update
  // fails before writeAtomic's MkdirAll runs.
  auto store = NewStateStore(root_ + "/absent");
  auto st = store.Update(increment);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "acquiring update state lock: open " + root_ + "/absent/update.json.lock: no such file or directory");
  EXPECT_TRUE(Is(st.error(), ErrNotExist));
}

// Each case writes a lock file with the given content and age, then runs Update with three
// attempts 5 ms apart. A lock with no holder is taken over somewhere between 30 and 61 s of age, a
// dead holder's lock at once, and a live holder's lock between 9 and 11 min. A lock that is kept
// stays untouched and no state file appears.
TEST_F(StateStoreTest, StaleLockRules) {
  struct Case {
    std::string name;
    std::string content;
    seconds age;
    bool takenOver;
  };
  const std::string live = std::to_string(testsupport::OwnPid()) + "\n";
  const Case cases[] = {
      {"no holder, 30 s old: waited on", "not a pid", seconds{30}, false},
      {"no holder, 61 s old: removed", "not a pid", seconds{61}, true},
      {"empty, 61 s old: removed", "", seconds{61}, true},
      {"dead holder, fresh: removed at once", std::to_string(testsupport::DeadPid()) + "\n", seconds{0}, true},
      {"live holder, fresh: waited on", live, seconds{0}, false},
      {"live holder, 9 min old: waited on", live, minutes{9}, false},
      {"live holder, 11 min old: removed", live, minutes{11}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = NewStateStore(root_);
    store.setLockTiming({.attempts = 3, .retryDelay = milliseconds{5}});
    // Removing the previous case's state file makes a taken-over lock yield exactly 1.
    fs::remove(store.path());
    write(store.lockPath(), c.content);
    setAge(store.lockPath(), c.age);
    auto st = store.Update(increment);
    if (c.takenOver) {
      ASSERT_TRUE(st) << st.error().what();
      EXPECT_FALSE(fs::exists(store.lockPath()));
      EXPECT_EQ(store.Load()->ConsecutiveFailures, 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(),
                "acquiring update state lock " + store.lockPath() + ": update state lock is held (held too long)");
      EXPECT_EQ(read(store.lockPath()), c.content);
      EXPECT_FALSE(fs::exists(store.path()));
      // The kept lock is removed so that it cannot decide the next case.
      fs::remove(store.lockPath());
    }
  }
}

}  // namespace
}  // namespace tq::updater
