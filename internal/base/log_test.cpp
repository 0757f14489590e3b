/*
 * Tests the logging library: level parsing and runtime filtering, text and JSON formatting of
 * every value kind, the replaceable process-wide default logger, and the size-limited rotating
 * file writer. Records are captured in memory by CaptureWriter, which stores each Write call as
 * its own element, so tests check both the text and how many writes a record took. File tests get
 * a fresh temporary directory each and read the files back from disk. Several tests set the TZ
 * environment variable, which is process-wide, so each test that formats a time sets the zone it
 * expects first.
 */
#include "internal/base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace tq::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps the bytes of each Write as one element of writes, so one record equals one element and
// tests can count records as well as read them.
class CaptureWriter final : public Writer {
 public:
  // Always reports the whole input as written, so a handler or tee wrapping it never sees a short
  // write.
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    writes.emplace_back(bytes);
    return bytes.size();
  }
  // Joins every write under the same mutex that Write takes, so it can run while other threads are
  // still logging.
  std::string all() const {
    std::lock_guard lock(mu);
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  // Tests that read writes directly do so without the lock, only from one thread or after all
  // writers have joined.
  mutable std::mutex mu;
  std::vector<std::string> writes;
};

// Overwrites TZ and calls tzset so the C library rereads the zone before the next local-time
// conversion; the change persists into later tests.
void setTZ(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// 2026-12-15T04:31:16.123456789Z
std::chrono::system_clock::time_point fixedTime(int64_t extraSeconds = 0, int64_t nanos = 123456789) {
  // Whole seconds plus nanoseconds, cast to system_clock's own duration (which truncates if that
  // clock is coarser); extraSeconds moves the result to another second, which the zone-cache check
  // needs.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(1797309076 + extraSeconds) + std::chrono::nanoseconds(nanos)));
}

// A file that cannot be opened reads as an empty string, which the oversized-record test relies on
// for the absent ".1" file.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shared temporary directory under the name these tests use.
struct TempDir {
  // dir is declared before path so the reference binds to a directory that is already constructed;
  // swapping the two members would bind it too early.
  testsupport::TempDir dir{"tqlog"};
  const fs::path& path = dir.path();
};

// Only the four exact lowercase names map to their level; other case, padding, "warning" or the
// empty string all fall back to Info.
TEST(LogLevel, ParseIsExactAndCaseSensitive) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {
      {"debug", Level::Debug}, {"info", Level::Info},  {"warn", Level::Warn},    {"error", Level::Error},
      {"WARN", Level::Info},   {"DEBUG", Level::Info}, {"warning", Level::Info}, {"", Level::Info},
      {" debug", Level::Info}, {"Error", Level::Info},
  };
  // Streaming c.text names the failing input in the report.
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
}

TEST(LogLevel, LevelVarFiltersAndChangesAtRuntime) {
  auto w = std::make_shared<CaptureWriter>();
  // The handler reads the shared LevelVar on each record, so the Set below applies to later calls
  // on the same logger.
  auto level = std::make_shared<LevelVar>(Level::Warn);
  Logger logger(NewTextHandler(w, {.level = level}));
  // Info is below Warn, so this makes no write at all; only two records reach the writer.
  logger.Info("dropped");
  logger.Warn("kept");
  level->Set(Level::Debug);
  logger.Debug("now kept");
  ASSERT_EQ(w->writes.size(), 2u);
  EXPECT_NE(w->writes[0].find("level=WARN msg=kept"), std::string::npos);
  // The message contains a space, so it is quoted, unlike "kept" above.
  EXPECT_NE(w->writes[1].find("level=DEBUG msg=\"now kept\""), std::string::npos);
}

// Formats one record with a single attribute through the given handler and
// returns what follows the message.
std::string textAttr(const Value& v, std::string_view key = "k") {
  auto w = std::make_shared<CaptureWriter>();
  // Default options are used, so the record is at Info and passes.
  auto h = NewTextHandler(w);
  Attr a{key, v};
  h->Handle(fixedTime(), Level::Info, "m", std::span<const Attr>(&a, 1));
  std::string line = w->all();
  auto at = line.find(" msg=m ");
  EXPECT_NE(at, std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
  // 7 is the length of " msg=m " and the extra 1 drops the trailing newline: for "… msg=m k=v\n"
  // the result is "k=v".
  return line.substr(at + 7, line.size() - at - 8);
}

TEST(LogText, QuotingFollowsSlogTextHandler) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"(k="")"},
      {"plain", "k=plain"},
      {"1.0.0", "k=1.0.0"},
      {"a b", R"(k="a b")"},
      {"a=b", R"(k="a=b")"},
      {"a\"b", R"(k="a\"b")"},
      {"C:\\dir", R"(k=C:\dir)"},  // a backslash alone does not force quotes
      {"tab\there", R"(k="tab\there")"},
      {"line\n", R"(k="line\n")"},
      {"bell\a", R"(k="bell\a")"},
      {std::string("nul\0", 4), R"(k="nul\x00")"},
      {"\x01", R"(k="\x01")"},
      {"héllo", "k=héllo"},
      {"日本語", "k=日本語"},
      {"\xF0\x9F\x98\x80", "k=\xF0\x9F\x98\x80"},
      {"bad\xff", R"(k="bad\xff")"},
      {"nb\xC2\xA0sp", R"(k="nb\u00a0sp")"},
      {"ls\xE2\x80\xA8", R"(k="ls\u2028")"},
      {"\xEF\xBF\xBD", "k=\"\xEF\xBF\xBD\""},  // a literal U+FFFD is quoted, not escaped
      {"\xF3\xA0\x80\x81", R"(k="\U000e0001")"},
      {"/var/log/tq-agent", "k=/var/log/tq-agent"},
  };
  // Each failure reports its input.
  for (const auto& c : cases) EXPECT_EQ(textAttr(Value(c.in)), c.want) << c.in;
  // Keys follow the same quoting rule as values.
  EXPECT_EQ(textAttr(Value("v"), "a key"), R"("a key"=v)");
}

// Floats print in shortest form and switch to an exponent at large and small magnitudes (123456
// stays plain, 1e6 does not; 0.0001 stays plain, 0.00001 does not); durations print in h/m/s units
// with the largest unit first.
TEST(LogText, ValueKinds) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(42), "k=42"},
      {Value(int64_t{-7}), "k=-7"},
      {Value(uint64_t{18446744073709551615ULL}), "k=18446744073709551615"},
      {Value(true), "k=true"},
      {Value(false), "k=false"},
      {Value(1.5), "k=1.5"},
      {Value(0.1), "k=0.1"},
      {Value(-2.25), "k=-2.25"},
      {Value(123456.0), "k=123456"},
      {Value(1e6), "k=1e+06"},
      {Value(1234567.0), "k=1.234567e+06"},
      {Value(0.0001), "k=0.0001"},
      {Value(0.00001), "k=1e-05"},
      {Value(0.0), "k=0"},
      {Value(1e100), "k=1e+100"},
      {Value(std::chrono::seconds(60)), "k=1m0s"},
      {Value(std::chrono::seconds(30)), "k=30s"},
      {Value(std::chrono::milliseconds(1010)), "k=1.01s"},
      {Value(std::chrono::milliseconds(250)), "k=250ms"},
      {Value(std::chrono::nanoseconds(1500)), "k=1.5\xC2\xB5s"},
      {Value(std::chrono::nanoseconds(7)), "k=7ns"},
      {Value(std::chrono::nanoseconds(0)), "k=0s"},
      {Value(std::chrono::hours(1)), "k=1h0m0s"},
      {Value(std::chrono::hours(26) + std::chrono::minutes(3) + std::chrono::milliseconds(4500)), "k=26h3m4.5s"},
      {Value(-std::chrono::seconds(1)), "k=-1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(textAttr(c.v), c.want);
  // An error prints its message text and is quoted because that text contains spaces.
  Error err = Error::FromErrno(ENOENT, "open", "/x");
  EXPECT_EQ(textAttr(Value(err)), R"(k="open /x: no such file or directory")");
  // Lists read as Go prints a slice, quoted only when they must be.
  std::vector<std::string> one{"service_unreachable"}, two{"a", "b c"}, none;
  std::vector<int64_t> pids{12, 345};
  // A one-element list of a plain word needs no quotes; the joined "[12 345]" and "[a b c]"
  // contain a space and are quoted.
  EXPECT_EQ(textAttr(Value(one)), "k=[service_unreachable]");
  EXPECT_EQ(textAttr(Value(two)), R"(k="[a b c]")");
  EXPECT_EQ(textAttr(Value(none)), "k=[]");
  EXPECT_EQ(textAttr(Value(pids)), R"(k="[12 345]")");
}

TEST(LogText, RecordLayoutAndLocalTime) {
  setTZ("UTC");
  auto w = std::make_shared<CaptureWriter>();
  Logger root(NewTextHandler(w));
  // The handler of a With logger puts component=agent between the message and the record's own
  // attributes.
  auto h = root.With("component", "agent").handler();
  // A time-valued attribute prints like the record time, with milliseconds and the local zone.
  Attr attrs[] = {{"version", "1.0.0"}, {"when", fixedTime(0, 5000000)}};
  h->Handle(fixedTime(), Level::Info, "starting tq-agent", attrs);
  EXPECT_EQ(w->all(),
            "time=2026-12-15T04:31:16.123Z level=INFO msg=\"starting tq-agent\" component=agent "
            "version=1.0.0 when=2026-12-15T04:31:16.005Z\n");

  // A POSIX TZ string inverts the sign, so "IST-5:30" is five and a half hours ahead of UTC and
  // prints +05:30.
  setTZ("IST-5:30");
  w->writes.clear();
  // A different second than above: the per-second zone cache must not leak.
  NewTextHandler(w)->Handle(fixedTime(1, 999999999), Level::Error, "x", {});
  // 999999999 ns prints as .999: the fraction is truncated, not rounded up into the next second.
  EXPECT_EQ(w->all(), "time=2026-12-15T10:01:17.999+05:30 level=ERROR msg=x\n");

  setTZ("PST8PDT");
  w->writes.clear();
  NewTextHandler(w)->Handle(fixedTime(2, 0), Level::Warn, "x", {});
  // The text handler always prints three fractional digits, even when they are zero, whereas JSON
  // trims them.
  EXPECT_EQ(w->all(), "time=2026-12-14T20:31:18.000-08:00 level=WARN msg=x\n");
}

TEST(LogText, WithDoesNotChangeParent) {
  auto w = std::make_shared<CaptureWriter>();
  Logger root(NewTextHandler(w));
  // With returns a new logger; the parent keeps its own empty attribute list.
  Logger child = root.With("component", "listener", "port", 8080);
  child.Info("a", "n", 1);
  root.Info("b");
  ASSERT_EQ(w->writes.size(), 2u);
  // Attributes from With come before those passed to the call.
  EXPECT_NE(w->writes[0].find("msg=a component=listener port=8080 n=1\n"), std::string::npos);
  EXPECT_NE(w->writes[1].find("msg=b\n"), std::string::npos);
}

TEST(LogJSON, RecordLayoutAndValues) {
  setTZ("UTC");
  auto w = std::make_shared<CaptureWriter>();
  Logger logger = Logger(NewJSONHandler(w)).With("component", "agent");
  Error err("boom <now>");
  std::vector<std::string> reasons{"a\"b", "c"}, none;
  std::vector<int64_t> pids{-1, 7};
  // The list covers escapes, invalid UTF-8, each number kind, a duration, times with and without
  // fraction, an error and lists.
  Attr attrs[] = {
      {"s", "a\"b\\c\n\t\x01<>&"},
      {"u2028", "x\xE2\x80\xA8y\xE2\x80\xA9"},
      {"bad", "\xff"},
      {"utf8", "日本"},
      {"n", -12},
      {"u", 7u},
      {"b", true},
      {"f", 0.5},
      {"big", 1e21},
      {"small", 1e-7},
      {"whole", 123456789.0},
      {"d", std::chrono::milliseconds(1500)},
      {"t", fixedTime(0, 120000000)},
      {"t0", fixedTime(0, 0)},
      {"error", err},
      {"list", reasons},
      {"empty", none},
      {"pids", pids},
  };
  logger.handler()->Handle(fixedTime(), Level::Warn, "hello <world>", attrs);
  EXPECT_EQ(w->all(),
            "{\"time\":\"2026-12-15T04:31:16.123456789Z\",\"level\":\"WARN\","
            "\"msg\":\"hello \\u003cworld\\u003e\",\"component\":\"agent\","
            "\"s\":\"a\\\"b\\\\c\\n\\t\\u0001\\u003c\\u003e\\u0026\","
            "\"u2028\":\"x\\u2028y\\u2029\",\"bad\":\"\\ufffd\",\"utf8\":\"日本\","
            "\"n\":-12,\"u\":7,\"b\":true,\"f\":0.5,\"big\":1e+21,\"small\":1e-7,"
            "\"whole\":123456789,\"d\":1500000000,"
            "\"t\":\"2026-12-15T04:31:16.12Z\",\"t0\":\"2026-12-15T04:31:16Z\","
            "\"error\":\"boom \\u003cnow\\u003e\",\"list\":[\"a\\\"b\",\"c\"],\"empty\":[],"
            "\"pids\":[-1,7]}\n");
}

TEST(LogDefault, ReplaceableProcessWide) {
  auto w = std::make_shared<CaptureWriter>();
  // Saved so it can be restored; otherwise later tests would log into this capture writer.
  Logger saved = Default();
  SetDefault(Logger(NewJSONHandler(w)));
  Default().Info("via default", "k", "v");
  SetDefault(saved);
  // Goes to the restored logger, so it must not reach w.
  Default().Debug("not captured");
  ASSERT_EQ(w->writes.size(), 1u);
  EXPECT_NE(w->writes[0].find("\"msg\":\"via default\",\"k\":\"v\"}"), std::string::npos);
}

// ---------------------------------------------------------------- file output

TEST(RotatingFile, CreatesWith0640AndCountsExistingSize) {
  ::umask(022);
  // The umask is 022, so a mode of 0640 below shows the writer asks for 0640 itself rather than
  // inheriting the default.
  TempDir dir;
  auto path = (dir.path / "tq-agent.log").string();
  {
    // The scope closes the first writer before the file is stat'ed and reopened.
    auto w = newRotatingFileWriter(path, 100);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ((*w)->size(), 0);
    ASSERT_TRUE((*w)->Write("0123456789"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Reopening appends, and the 10 bytes already on disk count toward the limit.
  auto w = newRotatingFileWriter(path, 100);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->size(), 10);
}

// 60 bytes on disk plus a 50-byte record is 110, over the 100 limit, so the old contents move to
// ".1" (replacing the older generation) and the record starts a fresh file.
TEST(RotatingFile, RecordThatWouldOverflowStartsFreshFile) {
  TempDir dir;
  auto path = dir.path / "tq-agent.log";
  std::ofstream(path) << std::string(59, 'a') << '\n';
  std::ofstream(path.string() + ".1") << "older generation\n";
  auto w = newRotatingFileWriter(path.string(), 100);
  ASSERT_TRUE(w);
  std::string record = std::string(49, 'b') + "\n";
  auto n = (*w)->Write(record);
  ASSERT_TRUE(n);
  // The returned count is the record length, not a count that includes the rotated bytes.
  EXPECT_EQ(*n, 50u);
  EXPECT_EQ(readFile(path.string() + ".1"), std::string(59, 'a') + "\n");
  EXPECT_EQ(readFile(path), record);
  EXPECT_EQ((*w)->size(), 50);
  // Exactly at the limit does not rotate.
  ASSERT_TRUE((*w)->Write(record));
  EXPECT_EQ(readFile(path), record + record);
}

// The file is empty, so rotating would gain nothing: a 150-byte record over the 100 limit is
// written whole and no ".1" is created.
TEST(RotatingFile, OversizedRecordOnEmptyFileIsWrittenWhole) {
  TempDir dir;
  auto path = dir.path / "tq-agent.log";
  auto w = newRotatingFileWriter(path.string(), 100);
  ASSERT_TRUE(w);
  std::string big(150, 'x');
  ASSERT_TRUE((*w)->Write(big));
  EXPECT_EQ(readFile(path), big);
  EXPECT_EQ(readFile(path.string() + ".1"), "");
  EXPECT_EQ((*w)->size(), 150);
}

// A limit of 0 disables rotation: 20 writes of 100 bytes give 2000 bytes in one file.
TEST(RotatingFile, NoRotationWhenLimitDisabled) {
  TempDir dir;
  auto path = dir.path / "tq-agent.log";
  auto w = newRotatingFileWriter(path.string(), 0);
  ASSERT_TRUE(w);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*w)->Write(std::string(100, 'x')));
  EXPECT_EQ(fs::file_size(path), 2000u);
  EXPECT_FALSE(fs::exists(path.string() + ".1"));
}

// After the file is unlinked, the tee ignores any file-side outcome and the record still reaches
// capture; the next record that takes the count past 200 rotates and recreates the path.
TEST(RotatingFile, DeletedFileKeepsStderrAndRotationRecreatesIt) {
  TempDir dir;
  auto capture = std::make_shared<CaptureWriter>();
  auto path = dir.path / "tq-agent.log";
  auto file = newRotatingFileWriter(path.string(), 200);
  ASSERT_TRUE(file);
  Logger logger(
      NewTextHandler(std::make_shared<TeeIgnoringErrors>(std::vector<std::shared_ptr<Writer>>{*file, capture})));
  logger.Info("before");
  fs::remove(path);
  logger.Info("after delete");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(capture->all().find("msg=\"after delete\""), std::string::npos);
  logger.Info("this record pushes the count over the limit", "pad", std::string(100, 'p'));
  ASSERT_TRUE(fs::exists(path));
  std::string now = readFile(path);
  EXPECT_NE(now.find("pushes the count"), std::string::npos);
  // The record written after deletion went to the unlinked file, not to the recreated one.
  EXPECT_EQ(now.find("after delete"), std::string::npos);
  // Three records, one write each, all reached capture regardless of the file side.
  EXPECT_EQ(capture->writes.size(), 3u);
}

TEST(RotatingFile, ConcurrentRecordsAreNeverSplitAcrossFiles) {
  TempDir dir;
  auto path = dir.path / "tq-agent.log";
  auto file = newRotatingFileWriter(path.string(), 400);
  ASSERT_TRUE(file);
  auto capture = std::make_shared<CaptureWriter>();
  Logger logger(
      NewTextHandler(std::make_shared<TeeIgnoringErrors>(std::vector<std::shared_ptr<Writer>>{*file, capture})));

  // Watch the generations while writers run: every snapshot of either file
  // must consist of whole lines only.
  std::atomic<bool> stop{false};
  std::atomic<int> badSnapshots{0};
  // Reads both generations in a loop while the writers run.
  std::thread watcher([&] {
    while (!stop.load()) {
      for (const auto& p : {path.string(), path.string() + ".1"}) {
        // A reader may catch the last record in flight, but a file must never
        // start in the middle of one.
        std::string s = readFile(p);
        // rfind with position 0 is a starts-with test.
        if (!s.empty() && s.rfind("time=", 0) != 0) badSnapshots++;
      }
    }
  });

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread gets its own child logger carrying its writer number.
      Logger mine = logger.With("writer", t);
      for (int i = 0; i < 300; ++i) mine.Info("record from writer", "seq", i);
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  watcher.join();

  // time=<stamp> level=INFO msg="record from writer" writer=<d> seq=<n>
  auto isRecord = [](const std::string& l) {
    const std::string mid = " level=INFO msg=\"record from writer\" writer=";
    size_t at = l.find(mid);
    // at < 20 demands a timestamp of some length between "time=" and the level.
    if (l.rfind("time=", 0) != 0 || at == std::string::npos || at < 20) return false;
    size_t p = at + mid.size();
    if (p + 6 > l.size() || !isdigit(static_cast<unsigned char>(l[p])) || l.compare(p + 1, 5, " seq=") != 0)
      return false;
    p += 6;
    // At least one seq digit must follow " seq=".
    if (p == l.size()) return false;
    for (; p < l.size(); ++p)
      if (!isdigit(static_cast<unsigned char>(l[p]))) return false;
    return true;
  };
  for (const auto& p : {path.string(), path.string() + ".1"}) {
    std::string s = readFile(p);
    ASSERT_FALSE(s.empty()) << p;
    EXPECT_EQ(s.back(), '\n') << p;
    // Rotation keeps each generation within the 400-byte limit.
    EXPECT_LE(s.size(), 400u) << p;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l)) EXPECT_TRUE(isRecord(l)) << p << ": " << l;
  }
  EXPECT_EQ(badSnapshots.load(), 0);
  // 8 threads times 300 records.
  ASSERT_EQ(capture->writes.size(), 2400u);
  for (const auto& w : capture->writes) {
    ASSERT_FALSE(w.empty());
    // Each write is exactly one newline-terminated record, never a part or a pair.
    EXPECT_EQ(w.find('\n'), w.size() - 1);
  }
}

// The failing writer comes first, so the tee must go on to capture and still report all 3 bytes
// written.
TEST(LogWriter, TeeIgnoresFailingWriter) {
  class Failing final : public Writer {
   public:
    Result<size_t> Write(std::string_view) override { return Fail("disk on fire"); }
  };
  auto capture = std::make_shared<CaptureWriter>();
  TeeIgnoringErrors tee({std::make_shared<Failing>(), capture});
  auto n = tee.Write("abc");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(capture->all(), "abc");
}

}  // namespace
}  // namespace tq::log
