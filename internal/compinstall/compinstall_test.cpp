/*
 * Tests the config.json edit end to end under a temporary agent root: the exact rewritten bytes,
 * the cases left alone, the file's mode and the error prefixes. It also checks the atomic-write
 * failure messages and the process-walk answer from a fake probe.
 */
#include "internal/compinstall/compinstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/os.h"
#include "tests/support/source_dir.h"
#include "tests/support/stop_fakes.h"
#include "tests/support/temp_root.h"

namespace tq::compinstall {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exact output for a file that holds nothing else: four-space indentation and no final line feed.
constexpr char kEnabledOnly[] = "{\n    \"sso\": {\n        \"enabled\": true\n    }\n}";

class ConfigJSONTest : public testsupport::TempRootTest {
 protected:
  // The temporary root becomes the agent root, so the ConfigPath used by these tests lies under
  // it.
  void SetUp() override {
    MakeRoot("compinstall");
    UseRootAsAgentRoot();
  }
  std::string path() const { return ConfigPath(); }
};

// Each input needs a change: a non-boolean enabled, a non-object sso, an empty file and a JSON
// null all end as kEnabledOnly, and existing members are sorted ahead of sso.
TEST_F(ConfigJSONTest, RewritesByteExact) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"sso":{"enabled":"yes"}})", kEnabledOnly},
      {R"({"sso":false})", kEnabledOnly},
      {"", kEnabledOnly},
      {"null", kEnabledOnly},
      {R"({"b":1,"a":2})", "{\n    \"a\": 2,\n    \"b\": 1,\n    \"sso\": {\n        \"enabled\": true\n    }\n}"},
  };
  for (const auto& c : cases) {
    write(path(), c.in);
    auto changed = EnsureSSOEnabled();
    ASSERT_TRUE(changed.has_value()) << c.in << ": " << changed.error().message();
    EXPECT_TRUE(*changed) << c.in;
    EXPECT_EQ(read(path()), c.out) << c.in;
  }
  // Every kind of member, nested, escaped, renumbered: against the fixture.
  const std::string dir = testsupport::SourceDir() + "/tests/fixtures/tqservice-config/";
  write(path(), read(dir + "mixed.json"));
  ASSERT_TRUE(testsupport::SetFileMode(path(), 0640));
  // Compares the result with the expected fixture; the call returns true because the file was
  // rewritten.
  ASSERT_EQ(EnsureSSOEnabled(), true);
  EXPECT_EQ(read(path()), read(dir + "mixed.expected.json"));
  EXPECT_EQ(mode(path()), 0640u);  // the service's own permissions stay
  // Once on, nothing more is written.
  const std::string before = read(path());
  // A second run finds the boolean true, so it neither writes nor reports a change.
  EXPECT_EQ(EnsureSSOEnabled(), false);
  EXPECT_EQ(read(path()), before);
}

TEST_F(ConfigJSONTest, LeavesWhatItCannotReadUntouched) {
  // Already enabled, written in the service's own layout: not rewritten.
  write(path(), R"({"z":1,"sso":{"enabled":true}})");
  // An already-enabled file is neither sorted nor reindented; it stays byte for byte.
  EXPECT_EQ(EnsureSSOEnabled(), false);
  EXPECT_EQ(read(path()), R"({"z":1,"sso":{"enabled":true}})");

  // Syntax errors, a non-object root, trailing text, 65536 open brackets and a 5000-deep array
  // inside an object must each fail with the editing and parsing prefixes and leave the file as it
  // was written.
  for (std::string bad :
       std::vector<std::string>{"not json", "{\"a\":", "[1,2]", "{\"a\":1} x", std::string(1 << 16, '['),
                                "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}"}) {
    write(path(), bad);
    auto r = EnsureSSOEnabled();
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().message(), StartsWith("editing " + path() + ": parsing config.json: ")) << bad;
    EXPECT_EQ(read(path()), bad);
  }
  // Ill-formed UTF-8 inside a string reads as U+FFFD, as the service's own
  // decoder reads it; the document stands and is switched on.
  write(path(), "{\"a\":\"\xff\"}");
  EXPECT_EQ(EnsureSSOEnabled(), true);
  EXPECT_NE(read(path()).find("\"a\": \"\xef\xbf\xbd\""), std::string::npos) << read(path());
  EXPECT_NE(read(path()).find("\"enabled\": true"), std::string::npos) << read(path());
  // No file (the service is not installed yet): nothing to do.
  std::filesystem::remove(path());
  EXPECT_EQ(EnsureSSOEnabled(), false);
  // The missing file is not created.
  EXPECT_FALSE(std::filesystem::exists(path()));
  // Unreadable path: the read error.
  std::filesystem::create_directories(path());
  // A directory at the path makes the read itself fail; this is reported with the reading prefix,
  // not treated as a missing file.
  auto r = EnsureSSOEnabled();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("reading " + path() + ": "));
}

TEST_F(ConfigJSONTest, StringFieldAndServerDir) {
  // There is no file yet, so the answer is an empty string, not an error.
  EXPECT_EQ(readConfigStringField(path(), "server_exe"), "");
  write(path(), R"({"server_exe":"bin/x","n":5})");
  EXPECT_EQ(readConfigStringField(path(), "server_exe"), "bin/x");
  // A number member is not a string, so it reads as "" too.
  EXPECT_EQ(readConfigStringField(path(), "n"), "");
  write(path(), "{");
  auto r = readConfigStringField(path(), "server_exe");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("parsing " + path() + ": "));
  EXPECT_EQ(EnsureServerDir(), false);
}

TEST_F(ConfigJSONTest, AtomicWriteErrors) {
  // The parent directory does not exist, so creating the temp file is the step that fails.
  auto st = atomicWriteFile(root_ + "/gone/config.json", "{}", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("creating temp for " + root_ + "/gone/config.json: "));
  // Renaming over a directory fails after the temp was written; it is removed.
  std::filesystem::create_directories(root_ + "/d/config.json");
  st = atomicWriteFile(root_ + "/d/config.json", "{}", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("atomic rename to " + root_ + "/d/config.json: "));
  // Only the config.json directory remains, so the temp file was removed after the failed rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ + "/d"), {}), 1);
}

TEST(StreamingServerRunning, ByTheProcessWalk) {
  tqservice::stoptest::FakeProbe probe;
  // By default the fake probe reports no sessions and nothing unreadable.
  EXPECT_EQ(StreamingServerRunning(&probe), false);
  probe.sessions = [] { return std::vector<tqservice::LocalSession>{tqservice::stoptest::liveSession("s-1")}; };
  EXPECT_EQ(StreamingServerRunning(&probe), true);
  probe.sessions = nullptr;
  probe.unreadable = 1;  // seen but not inspectable: counts as running
  EXPECT_EQ(StreamingServerRunning(&probe), true);
  // A scan error comes back wrapped with "process snapshot"; it is not read as running or stopped.
  probe.scanError = "open /proc: too many open files";
  auto r = StreamingServerRunning(&probe);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "process snapshot: open /proc: too many open files");
}

}  // namespace
}  // namespace tq::compinstall
