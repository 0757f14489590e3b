/*
 * Tests nextIdentity with small whole-second times, the identity store's exact file format, round
 * trip and failure messages in a temporary directory, and persistUsable's age limit and local
 * evidence. Log text is captured through a locked writer so that the log lines persistUsable
 * writes can be matched.
 */
#include "internal/agent/session_identity.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace tq::agent {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Times are whole seconds from the clock's epoch, so every example reads as plain numbers.
SysTime at(int64_t secs) { return SysTime(std::chrono::seconds(secs)); }

// Defaults give each event a display, user and client, so that calls passing empty strings test
// the keep-what-was-known rule.
tqservice::SessionEvent event(std::string sid, bool connected, std::string display = ":1", std::string user = "alice",
                              std::string client = "c1") {
  tqservice::SessionEvent ev;
  ev.session_id = std::move(sid);
  ev.connected = connected;
  ev.display = std::move(display);
  ev.user = std::move(user);
  ev.client_id = std::move(client);
  return ev;
}

TEST(NextIdentity, StartAndConnectTimes) {
  // Not connected, then connected.
  auto r1 = nextIdentity(std::nullopt, event("s1", false), at(100));
  EXPECT_EQ(r1.started_at, at(100));
  EXPECT_TRUE(IsZero(r1.connected_at));
  auto r2 = nextIdentity(r1, event("s1", true), at(200));
  EXPECT_EQ(r2.started_at, at(100));
  EXPECT_EQ(r2.connected_at, at(200));
  EXPECT_EQ(r2.observed_at, at(200));

  // Connected twice in a row keeps the first; a reconnect moves it.
  auto r3 = nextIdentity(r2, event("s1", true), at(300));
  EXPECT_EQ(r3.connected_at, at(200));
  auto r4 = nextIdentity(r3, event("s1", false), at(400));
  EXPECT_EQ(r4.connected_at, at(200));
  EXPECT_FALSE(r4.connected);
  auto r5 = nextIdentity(r4, event("s1", true), at(500));
  EXPECT_EQ(r5.connected_at, at(500));

  // Empty members of a later event keep what was known.
  auto r6 = nextIdentity(r5, event("s1", true, "", "", ""), at(600));
  EXPECT_EQ(r6.display, ":1");
  EXPECT_EQ(r6.username, "alice");
  EXPECT_EQ(r6.client_id, "c1");
  auto r7 = nextIdentity(r6, event("s1", true, ":2"), at(650));
  EXPECT_EQ(r7.display, ":2");

  // A new session id starts afresh.
  auto r8 = nextIdentity(r7, event("s2", true, ""), at(700));
  EXPECT_EQ(r8.started_at, at(700));
  // The new id takes 700 as both start and connect time, and its empty display is kept empty
  // because nothing is merged across ids.
  EXPECT_EQ(r8.connected_at, at(700));
  EXPECT_EQ(r8.display, "");
}

class IdentityStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // release() hands over the created path so that TearDown removes the directory.
    dir_ = testsupport::TempDir("identity").release();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(IdentityStoreTest, SaveLoadClear) {
  IdentityStore st(dir_ + "/session.json");
  auto none = st.Load();
  ASSERT_TRUE(none);
  // A missing file loads as success holding no record.
  EXPECT_FALSE(*none);

  // Aggregate order follows the struct's members; the 250 ms part of started_at checks that
  // fractional seconds are written and read back.
  SessionIdentity rec{"s1", "c1", "alice", ":1", true, at(1700000000) + 250ms, at(1700000100), ZeroTime()};
  ASSERT_TRUE(st.Save(rec));
  EXPECT_EQ(testsupport::FileMode(st.path()), 0600u);
  // A successful save leaves no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(st.path() + ".tmp"));
  std::ifstream in(st.path());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two-space indent, keys in ToJSON order, no trailing newline; the fraction appears as .25, and
  // the zero connected_at is still written as a timestamp.
  EXPECT_EQ(text,
            "{\n  \"session_id\": \"s1\",\n  \"client_id\": \"c1\",\n  \"username\": \"alice\",\n"
            "  \"display\": \":1\",\n  \"connected\": true,\n  \"started_at\": \"2023-11-14T22:13:20.25Z\",\n"
            "  \"observed_at\": \"2023-11-14T22:15:00Z\",\n  \"connected_at\": \"0001-01-01T00:00:00Z\"\n}");
  auto back = st.Load();
  ASSERT_TRUE(back && *back);
  // The round trip restores every member, including the fractional start time.
  EXPECT_EQ(**back, rec);

  ASSERT_TRUE(st.Clear());
  EXPECT_FALSE(std::filesystem::exists(st.path()));
  // A second Clear on the now-missing file still succeeds.
  EXPECT_TRUE(st.Clear());
}

TEST_F(IdentityStoreTest, DamagedAndEmptyRecords) {
  IdentityStore st(dir_ + "/session.json");
  // An empty session id loads as no record, even though the file parses.
  std::ofstream(st.path()) << R"({"session_id":"","client_id":"c"})";
  auto r = st.Load();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  std::ofstream(st.path()) << "{not json";
  r = st.Load();
  ASSERT_FALSE(r);
  // A JSON syntax error surfaces as an error prefixed by the parsing step and the path.
  EXPECT_THAT(r.error().message(), HasSubstr("parsing " + st.path() + ": "));

  std::ofstream(st.path()) << R"({"session_id":"s","started_at":"yesterday"})";
  // A time field that is not a valid timestamp fails the whole load.
  EXPECT_FALSE(st.Load());

  IdentityStore missingDir(dir_ + "/nope/session.json");
  auto s = missingDir.Save(SessionIdentity{"s"});
  ASSERT_FALSE(s);
  // With the directory missing, the failure happens when the temporary file is created, and the
  // message names the temporary path.
  EXPECT_EQ(s.error().message(), "creating " + dir_ + "/nope/session.json.tmp: open " + dir_ +
                                     "/nope/session.json.tmp: no such file or directory");

  // A directory in the file's place cannot be replaced; the temporary goes.
  std::filesystem::create_directories(dir_ + "/blocked/session.json/x");
  IdentityStore blocked(dir_ + "/blocked/session.json");
  s = blocked.Save(SessionIdentity{"s"});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("renaming " + dir_ + "/blocked/session.json.tmp: rename "));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/blocked/session.json.tmp"));
  // The non-empty directory at the path also makes Clear and Load fail, each with its own verb.
  EXPECT_THAT(blocked.Clear().error().message(), HasSubstr("removing " + dir_ + "/blocked/session.json: "));
  EXPECT_THAT(blocked.Load().error().message(), HasSubstr("reading " + dir_ + "/blocked/session.json: "));
}

// Appends under a lock, since the logger may write from any thread.
class CaptureLog final : public log::Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu);
    text += b;
    return b.size();
  }
  std::mutex mu;
  std::string text;
};

TEST(PersistUsable, TwelveHourRuleAndLocalEvidence) {
  auto w = std::make_shared<CaptureLog>();
  log::Logger logger(log::NewTextHandler(w));
  const SysTime now = at(1700000000);
  SessionIdentity rec{"s1"};
  std::vector<tqservice::LocalSession> withID = {{.PID = 1, .SessionID = "s1"}};
  std::vector<tqservice::LocalSession> others = {{.PID = 2, .SessionID = "s2"}, {.PID = 3}};
  // A scan failure with a message; only its presence matters to persistUsable.
  const std::optional<Error> scanFailed = Error("walk failed");

  EXPECT_FALSE(persistUsable(std::nullopt, withID, std::nullopt, now, logger));
  EXPECT_FALSE(persistUsable(SessionIdentity{}, withID, std::nullopt, now, logger));

  rec.observed_at = now - 13h;
  // Thirteen hours exceeds twelve, so the record is rejected even though the failed scan would
  // otherwise accept it.
  EXPECT_FALSE(persistUsable(rec, withID, scanFailed, now, logger));
  EXPECT_THAT(w->text, HasSubstr("msg=\"session identity: persisted snapshot is too old, ignoring\" session_id=s1 "
                                 "observed_at=2023-11-14T09:13:20"));

  rec.observed_at = now - 11h;
  // Eleven hours is within the limit, and a failed scan contradicts nothing, so the unrelated list
  // does not matter.
  EXPECT_TRUE(persistUsable(rec, others, scanFailed, now, logger));
  EXPECT_TRUE(persistUsable(rec, withID, std::nullopt, now, logger));
  // Neither entry carries s1; the entry with PID 3 has an empty session id and matches nothing.
  EXPECT_FALSE(persistUsable(rec, others, std::nullopt, now, logger));
  EXPECT_FALSE(persistUsable(rec, {}, std::nullopt, now, logger));
  EXPECT_THAT(w->text,
              HasSubstr("msg=\"session identity: persisted session is not alive in /proc, ignoring\" session_id=s1"));

  // An unset observation time is not "too old".
  rec.observed_at = ZeroTime();
  EXPECT_TRUE(persistUsable(rec, withID, std::nullopt, now, logger));
}

}  // namespace
}  // namespace tq::agent
