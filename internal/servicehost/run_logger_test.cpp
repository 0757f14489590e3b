/*
 * Tests logWriter and BuildRunLogger against a real temporary directory, with CaptureWriter
 * standing in for standard error. The checks cover the tee order, the fallback and single warning
 * for a directory that cannot be opened, level parsing and the shared level, and the choice
 * between JSON and text.
 */
#include "internal/servicehost/run_logger.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace tq::servicehost {
namespace {

namespace fs = std::filesystem;
using log::Level;

// Keeps each write apart, to count records.
class CaptureWriter final : public log::Writer {
 public:
  // Each call is stored as its own entry, so writes.size() counts records, and the full length is
  // reported as written.
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    writes.emplace_back(bytes);
    return bytes.size();
  }
  std::string all() const {
    std::lock_guard lock(mu);
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  // The mutex is mutable so the const all() can lock it.
  mutable std::mutex mu;
  std::vector<std::string> writes;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shared temporary directory under the name these tests use.
struct TempDir {
  testsupport::TempDir dir{"tqlog"};
  // A reference into dir; dir is declared first, so it is built before path binds to it.
  const fs::path& path = dir.path();
};

TEST(LogWriter, TeesFileThenStderr) {
  TempDir dir;
  auto capture = std::make_shared<CaptureWriter>();
  auto r = logWriter(dir.path.string(), capture);
  ASSERT_FALSE(r.err);
  auto n = r.writer->Write("one line\n");
  ASSERT_TRUE(n);
  // The tee reports 9, the byte length of "one line\n".
  EXPECT_EQ(*n, 9u);
  EXPECT_EQ(readFile(dir.path / "tq-agent.log"), "one line\n");
  EXPECT_EQ(capture->all(), "one line\n");
}

TEST(BuildRunLogger, UnopenableDirFallsBackToStderrWithOneWarning) {
  // The time zone is pinned so the time field in the captured line does not depend on the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  TempDir dir;
  // Two missing levels, so the open fails with a not-exist error instead of creating the file.
  auto missing = (dir.path / "no" / "such").string();
  auto capture = std::make_shared<CaptureWriter>();
  RunLogger r = BuildRunLogger("WARN", "text", missing, capture);
  ASSERT_TRUE(r.fileErr);
  std::string want =
      "opening log file " + missing + "/tq-agent.log: open " + missing + "/tq-agent.log: no such file or directory";
  EXPECT_EQ(r.fileErr->message(), want);
  EXPECT_TRUE(Is(*r.fileErr, ErrNotExist));
  EXPECT_EQ(r.level->Get(), Level::Info);  // "WARN" is not "warn"
  // Exactly one write: the warning, and nothing else was logged.
  ASSERT_EQ(capture->writes.size(), 1u);
  std::string line = capture->writes[0];
  EXPECT_NE(line.find(" level=WARN msg=\"file logging unavailable — logging to stderr only\" "
                      "log_dir=" +
                      missing + " error=\"" + want + "\"\n"),
            std::string::npos)
      << line;
  r.logger.Info("still logging");
  // The Info record passes the Info level and adds a second write.
  EXPECT_EQ(capture->writes.size(), 2u);
}

TEST(BuildRunLogger, JSONToFileAndStderrWithSharedLevel) {
  TempDir dir;
  auto capture = std::make_shared<CaptureWriter>();
  RunLogger r = BuildRunLogger("error", "json", dir.path.string(), capture);
  ASSERT_FALSE(r.fileErr);
  // Dropped, because the level is error.
  r.logger.Warn("hidden");
  // Setting the shared LevelVar changes the already built logger, which the Debug record below
  // shows.
  r.level->Set(log::ParseLevel("debug"));
  r.logger.With("component", "agent").Debug("shown", "k", 1);
  std::string file = readFile(dir.path / "tq-agent.log");
  // The file and standard error receive identical bytes.
  EXPECT_EQ(file, capture->all());
  EXPECT_EQ(file.find("hidden"), std::string::npos);
  EXPECT_NE(file.find("\"level\":\"DEBUG\",\"msg\":\"shown\",\"component\":\"agent\",\"k\":1}\n"), std::string::npos)
      << file;
  EXPECT_EQ(file.front(), '{');

  // Anything but exactly "json" is the text form.
  RunLogger t = BuildRunLogger("info", "JSON", dir.path.string(), capture);
  t.logger.Info("text form");
  // A text record starts with "time=", unlike the JSON form's "{".
  EXPECT_EQ(capture->writes.back().rfind("time=", 0), 0u);
}

}  // namespace
}  // namespace tq::servicehost
