// install's own binary copy on Windows: the rename over a binary that an
// exiting program still holds is retried.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cmd/tq-agent/install.h"
#include "internal/base/win32.h"
#include "tests/support/temp_root.h"

namespace tq::cli {
namespace {

using testsupport::ReadText;
using testsupport::WriteText;

std::thread holdOpen(const std::string& path, std::chrono::milliseconds hold) {
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  return std::thread([h, hold] {
    std::this_thread::sleep_for(hold);
    CloseHandle(h);
  });
}

TEST(InstallWindows, CopyBinaryWaitsOutABriefHoldAndGivesUpOnALongOne) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string src = (dir / "src.exe").string(), dest = (dir / "tq-agent.exe").string();
  WriteText(src, "new");
  WriteText(dest, "old");

  std::thread brief = holdOpen(dest, std::chrono::milliseconds(300));
  Status st = copyBinary(src, dest);
  brief.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadText(dest), "new");
  EXPECT_TRUE(sameFile(src, dest).value());

  WriteText(src, "newer");
  std::thread longer = holdOpen(dest, std::chrono::milliseconds(2500));
  st = copyBinary(src, dest);
  longer.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("renaming " + dest + ".tmp -> " + dest + ": ", 0), 0u) << st.error().message();
  EXPECT_EQ(ReadText(dest), "new");
  EXPECT_FALSE(std::filesystem::exists(dest + ".tmp"));
  EXPECT_FALSE(sameFile(src, dest).value());
}

}  // namespace
}  // namespace tq::cli
