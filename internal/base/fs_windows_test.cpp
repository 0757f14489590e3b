// The Windows file layer: durable replace, in-place writes, reads, directory
// creation with either separator, the lock file, and how Win32 codes read.
#include <windows.h>
#undef ReplaceFile  // ours, not the Win32 call

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/win32.h"
#include "tests/support/temp_root.h"

namespace tq {
namespace {

namespace stdfs = std::filesystem;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// WriteFileAtomic is called twice on the same path. Afterwards the file must hold the second
// content and the directory must hold exactly one entry, so no temporary file from either call may
// remain.
TEST(FsWindows, ReplaceOverwritesAndLeavesNoTemp) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = (dir / "state.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(ReadFile(path).value(), "new");
  int entries = 0;
  // Counts every entry in the temporary directory; a leftover temporary would make this 2.
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// A reader holding the target open for a moment (as a scanner does) delays
// the replace instead of failing it: the rename is retried.
TEST(FsWindows, ReplaceWaitsOutABrieflyHeldTarget) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = (dir / "held").string();
  WriteText(path, "v1");
  // The handle is opened with only FILE_SHARE_READ, so while it is open the file cannot be renamed
  // over or deleted. The thread below closes it after about 100 ms, and the replace has to outlast
  // that wait.
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread release([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CloseHandle(h);
  });
  Status st = WriteFileAtomic(path, "v2", 0600);
  // Joined before any assertion, so the thread never outlives the test even when the write failed.
  release.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadText(path), "v2");
}

TEST(FsWindows, ReplaceIntoMissingDirectoryFailsWithItsStep) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = (dir / "missing" / "f").string();
  FileStep seen = FileStep::kRename;
  // The wrap hook receives the failing step and its error, and returns the error to report.
  // Returning e unchanged lets the test check both the step and the original error. kRename is
  // only the starting value, so seeing kOpen below proves the hook ran.
  Status st = ReplaceFile(path, "x", ReplaceOptions{.wrap = [&](FileStep step, const Error& e, const std::string&) {
                            seen = step;
                            return e;
                          }});
  ASSERT_FALSE(st);
  // The parent directory does not exist, so the failure is expected at the open step, before any
  // rename.
  EXPECT_EQ(seen, FileStep::kOpen);
  EXPECT_TRUE(Is(st.error(), ErrNotExist)) << st.error().message();
}

TEST(FsWindows, InPlaceWriteTruncatesAndReadsBack) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = (dir / "inplace").string();
  WriteText(path, "a much longer previous content");
  // The new content is shorter than the old, so a write that did not truncate would leave the old
  // tail after "short".
  ASSERT_TRUE(WriteFileInPlace(path, "short", 0644));
  EXPECT_EQ(ReadText(path), "short");
}

TEST(FsWindows, ReadErrorsReadAsOnPosix) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string missing = (dir / "nope").string();
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  // Messages take the "op path: reason" shape with lowercase POSIX wording, even on Windows.
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");

  auto d = ReadFile(dir.path().string());
  ASSERT_FALSE(d);
  // Reading a directory is expected to fail at the read step rather than at open. A write in place
  // to the same path must fail too.
  EXPECT_EQ(d.error().message(), "read " + dir.path().string() + ": is a directory");
  EXPECT_FALSE(WriteFileInPlace(dir.path().string(), "x", 0600));

  auto rm = RemoveFile(missing);
  ASSERT_FALSE(rm);
  // Removing a missing file reports with the same wording, using "remove" as the op.
  EXPECT_EQ(rm.error().message(), "remove " + missing + ": no such file or directory");
}

TEST(FsWindows, MkdirAllTakesEitherSeparatorAndRefusesAFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string base = dir.path().string();
  // The path mixes both separators and ends with one; the result is then checked using backslashes
  // only.
  ASSERT_TRUE(MkdirAll(base + "\\a\\b/c\\", 0700));
  EXPECT_TRUE(Stat(base + "\\a\\b\\c").value().isDir);
  // Running again with forward slashes over the existing tree must succeed rather than report that
  // it already exists.
  ASSERT_TRUE(MkdirAll(base + "/a/b/c", 0700));  // already there

  WriteText(base + "\\file", "x");
  // A regular file sits where a directory is needed. MkdirAll must fail with ENOTDIR and leave
  // that file as it was: one byte, not a directory.
  Status st = MkdirAll(base + "\\file\\sub", 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sys_errno(), ENOTDIR);
  auto info = Stat(base + "\\file");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->isDir);
  EXPECT_EQ(info->size, 1);
}

TEST(FsWindows, LockFileIsExclusiveAndTakesOverADeadHolder) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string lock = (dir / "op.lock").string();
  // Two attempts 1 ms apart keep the failing second Acquire short.
  const LockFile::Timing quick{.attempts = 2, .retryDelay = std::chrono::milliseconds(1)};
  {
    auto held = LockFile::Acquire(lock, quick);
    // Acquire yields a result holding an optional. An error means failure, while an empty optional
    // means someone else holds the lock.
    ASSERT_TRUE(held && held->has_value());
    // The lock file's text names the holding process, and LockFileHolder reads that id back.
    EXPECT_EQ(LockFileHolder(ReadText(lock)), static_cast<int64_t>(GetCurrentProcessId()));
    auto second = LockFile::Acquire(lock, quick);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
  }
  // Leaving the scope releases the lock, and the lock file is gone afterwards.
  EXPECT_FALSE(Exists(lock));

  // A holder that no longer runs: pid values are multiples of four, so an
  // odd one never names a live process.
  WriteText(lock, "4294967\n");
  // The recorded holder is not running, so Acquire takes the lock over and rewrites the file with
  // this process's id.
  auto taken = LockFile::Acquire(lock, quick);
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_EQ(LockFileHolder(ReadText(lock)), static_cast<int64_t>(GetCurrentProcessId()));
}

TEST(Win32Errors, CommonCodesUnwrapAsTheirErrnoAndOthersKeepTheSystemText) {
  struct Case {
    DWORD code;
    const Error* sentinel;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, &ErrNotExist}, {ERROR_PATH_NOT_FOUND, &ErrNotExist},  {ERROR_FILE_EXISTS, &ErrExist},
      {ERROR_ALREADY_EXISTS, &ErrExist},    {ERROR_ACCESS_DENIED, &ErrPermission},
  };
  for (const auto& c : cases) {
    // Each code must map to its sentinel, as matched by Is, whatever op and path are given.
    Error e = win32::FromCode(c.code, "open", "C:\\x");
    EXPECT_TRUE(Is(e, *c.sentinel)) << c.code << ": " << e.message();
  }
  // ERROR_SHARING_VIOLATION, the code a briefly held file produces, maps to EBUSY.
  EXPECT_EQ(win32::ErrnoFromCode(ERROR_SHARING_VIOLATION), EBUSY);
  // A code without an errno equivalent keeps the system's words.
  Error svc = win32::FromCode(ERROR_SERVICE_DOES_NOT_EXIST, "open service", "tq-agent");
  // A code with no errno equivalent gives sys_errno 0. Its message is the op and name prefix
  // followed by non-empty system text that does not end in a period.
  EXPECT_EQ(svc.sys_errno(), 0);
  EXPECT_EQ(svc.message().rfind("open service tq-agent: ", 0), 0u) << svc.message();
  EXPECT_GT(svc.message().size(), std::string("open service tq-agent: ").size());
  EXPECT_NE(svc.message().back(), '.');
}

TEST(Win32Text, WidenAndNarrowRoundTripUTF8) {
  const std::string text = "C:\\ProgramData\\Agent \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::wstring wide = win32::Widen(text);
  EXPECT_EQ(wide.size(), 25u);  // the emoji is a surrogate pair
  // Narrow must give back the original bytes exactly, and an empty string widens to an empty wide
  // string.
  EXPECT_EQ(win32::Narrow(wide), text);
  EXPECT_EQ(win32::Widen(""), L"");
}

}  // namespace
}  // namespace tq
