// The log file on Windows: appends across reopenings, rotates to <name>.1
// (replacing the older generation) while the writer holds the file.
#include <string>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "tests/support/temp_root.h"

namespace tq::log {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

TEST(RotatingFileWindows, AppendsCountsAndRotates) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = (dir / "tq-agent.log").string();
  {
    auto w = newRotatingFileWriter(path, 100);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE((*w)->Write("0123456789\n"));
  }
  WriteText(path + ".1", "older generation\n");
  auto w = newRotatingFileWriter(path, 100);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->size(), 11);
  const std::string record = std::string(95, 'b') + "\n";
  ASSERT_TRUE((*w)->Write(record));
  EXPECT_EQ(ReadText(path + ".1"), "0123456789\n");
  EXPECT_EQ(ReadText(path), record);
  EXPECT_EQ((*w)->size(), 96);
}

}  // namespace
}  // namespace tq::log
