#include "internal/base/file_stamp.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace tq {
namespace {

using testsupport::TempDir;
using testsupport::WriteText;

TEST(FileStamp, ChangesWithEveryKindOfRewrite) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  EXPECT_FALSE(StampOf(path)) << "missing file";
  WriteText(path, "aaaa");
  auto first = StampOf(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(StampOf(path), first) << "untouched";

  WriteText(path, "bbbb");  // same size, same inode
  auto inPlace = StampOf(path);
  ASSERT_TRUE(inPlace);
  EXPECT_EQ(inPlace->inode, first->inode);
  // Two writes within one tick of the file clock can share their times; the
  // settle rule covers that, so only compare when the clock moved.
  if (inPlace->changedNs != first->changedNs) {
    EXPECT_NE(inPlace, first);
  }

  const std::string tmp = (dir / "f.tmp").string();
  WriteText(tmp, "cccc");
  std::filesystem::rename(tmp, path);
  auto renamed = StampOf(path);
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->inode, inPlace->inode);
  EXPECT_NE(renamed, inPlace);
}

TEST(StampedValue, KeepsOnlySettledFilesAndOnlyForTheirStamp) {
  using namespace std::chrono;
  const auto now = system_clock::time_point(seconds(1'000'000));
  const int64_t nowNs = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const int64_t oldNs = nowNs - 10'000'000'000;
  const FileStamp settled{.device = 1, .inode = 7, .size = 3, .modifiedNs = oldNs, .changedNs = oldNs};

  StampedValue<int> v;
  v.Store(settled, 42, now);
  ASSERT_NE(v.Find(settled), nullptr);
  EXPECT_EQ(*v.Find(settled), 42);

  struct Case {
    const char* name;
    std::optional<FileStamp> other;
  };
  FileStamp bigger = settled, moved = settled, touched = settled;
  bigger.size = 4;
  moved.inode = 8;
  touched.changedNs = oldNs + 1;
  for (const Case& c :
       {Case{"missing", std::nullopt}, Case{"size", bigger}, Case{"inode", moved}, Case{"change time", touched}}) {
    EXPECT_EQ(v.Find(c.other), nullptr) << c.name;
  }

  // Changed a moment ago: it may change again under the same stamp.
  FileStamp fresh = settled;
  fresh.changedNs = nowNs - 1'000'000;
  v.Store(fresh, 43, now);
  EXPECT_EQ(v.Find(fresh), nullptr);
  EXPECT_EQ(v.Find(settled), nullptr) << "the older value is gone too";
  v.Store(std::nullopt, 44, now);
  EXPECT_EQ(v.Find(settled), nullptr);
}

}  // namespace
}  // namespace tq
