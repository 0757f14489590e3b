#include "internal/base/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tq {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> entries(const std::string& d) const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string dir_;
  mode_t oldMask_ = 0;
};

TEST_F(FsTest, WritesSetExactBitsWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t perm;
    bool atomic;
  };
  const Case cases[] = {
      {022, 0600, true}, {077, 0644, true}, {077, 0755, true}, {022, 0600, false}, {077, 0644, false},
  };
  for (const auto& c : cases) {
    ::umask(c.umask);
    std::string p = path("f");
    // Existing content with other bits is replaced entirely.
    ASSERT_TRUE(WriteFileInPlace(p, "old content that is longer", 0666));
    Status s = c.atomic ? WriteFileAtomic(p, "new", c.perm) : WriteFileInPlace(p, "new", c.perm);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(modeOf(p), c.perm) << std::oct << c.umask << " " << c.perm;
    EXPECT_EQ(ReadFile(p).value(), "new");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"f"});  // no temp file left behind
    stdfs::remove(p);
  }
}

TEST_F(FsTest, FailedAtomicWriteLeavesTargetAndNoTemp) {
  // A directory in the target's place makes the final rename fail.
  std::string target = path("target");
  ASSERT_TRUE(MkdirAll(target + "/inner", 0755));
  Status s = WriteFileAtomic(target, "data", 0600);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("rename " + target + ".tmp-")) << s.error().message();
  EXPECT_TRUE(s.error().message().ends_with(" " + target + ": is a directory")) << s.error().message();
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"target"});
  EXPECT_EQ(entries(target), std::vector<std::string>{"inner"});

  // A missing directory fails at the temp file, naming it.
  Status m = WriteFileAtomic(path("nodir/f"), "data", 0600);
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrNotExist));
  EXPECT_TRUE(m.error().message().starts_with("open " + path("nodir/f") + ".tmp-"));
}

TEST_F(FsTest, ReadMkdirExists) {
  auto missing = ReadFile(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": no such file or directory");
  EXPECT_FALSE(Exists(path("missing")));

  std::string big(200000, 'x');
  big[123456] = '\0';
  ASSERT_TRUE(WriteFileAtomic(path("big"), big, 0600));
  EXPECT_EQ(ReadFile(path("big")).value(), big);
  EXPECT_TRUE(Exists(path("big")));

  ::umask(077);
  ASSERT_TRUE(MkdirAll(path("a/b/c/"), 0750));
  EXPECT_EQ(modeOf(path("a")), 0750u);
  EXPECT_EQ(modeOf(path("a/b/c")), 0750u);
  ASSERT_TRUE(MkdirAll(path("a/b"), 0700));  // existing: fine, bits untouched
  EXPECT_EQ(modeOf(path("a/b")), 0750u);
  Status notDir = MkdirAll(path("big/sub"), 0700);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "mkdir " + path("big") + ": not a directory");
}

}  // namespace
}  // namespace tq
