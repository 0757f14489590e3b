// install's own binary copy on Windows: the rename over a binary that an
// exiting program still holds is retried.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cmd/tq-agent/install.h"
#include "tests/support/hold_file.h"
#include "tests/support/temp_root.h"

namespace tq::cli {
namespace {

using testsupport::ReadText;
using testsupport::WriteText;

TEST(InstallWindows, CopyBinaryWaitsOutABriefHoldAndGivesUpOnALongOne) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string src = (dir / "src.exe").string(), dest = (dir / "tq-agent.exe").string();
  WriteText(src, "new");
  WriteText(dest, "old");

  // A 300 ms hold ends while the rename is still being retried, so the copy must succeed once the
  // hold is released.
  std::thread brief = testsupport::HoldOpen(dest, std::chrono::milliseconds(300));
  Status st = copyBinary(src, dest);
  brief.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadText(dest), "new");
  EXPECT_TRUE(sameFile(src, dest).value());

  WriteText(src, "newer");
  // A 2500 ms hold outlasts the retries: the copy fails, the error names the rename step, dest
  // keeps its previous bytes and the temporary file is gone.
  std::thread longer = testsupport::HoldOpen(dest, std::chrono::milliseconds(2500));
  st = copyBinary(src, dest);
  longer.join();
  ASSERT_FALSE(st);
  // rfind at 0 checks that the message starts with the step prefix; the cause text after it
  // varies.
  EXPECT_EQ(st.error().message().rfind("renaming " + dest + ".tmp -> " + dest + ": ", 0), 0u) << st.error().message();
  EXPECT_EQ(ReadText(dest), "new");
  EXPECT_FALSE(std::filesystem::exists(dest + ".tmp"));
  EXPECT_FALSE(sameFile(src, dest).value());
}

}  // namespace
}  // namespace tq::cli
