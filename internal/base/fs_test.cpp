/*
 * Tests for the file helpers, run in a fresh temporary directory with the umask set to 022 for
 * each test and restored afterwards. They cover exact permission bits, how a failed atomic replace
 * cleans up, reading and directory creation, temp naming and error wrapping in ReplaceFile,
 * refusal of FIFOs, Dirname, and the lock file with its content parser.
 */
#include "internal/base/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace tq {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::TempDir("tq-fs-test", "/tmp").release();
    ASSERT_FALSE(dir_.empty());
    // The old umask is saved so that cases which change it do not leak into later tests.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    stdfs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The names are sorted so that comparisons do not depend on directory order; tests use this to
  // show that no temp file is left behind.
  std::vector<std::string> entries(const std::string& d) const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits.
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
  // Under umask 077 a create mode of 0644 would come out as 0600, so expecting 0644 shows that
  // fchmod overrides the umask on both write paths.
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
    // The file is removed so that each case starts from a newly created file.
    stdfs::remove(p);
  }
}

TEST_F(FsTest, FailedAtomicWriteLeavesTargetAndNoTemp) {
  // A directory in the target's place makes the final rename fail.
  std::string target = path("target");
  // A directory with an entry in it cannot be renamed over, so the write fails at the rename step.
  ASSERT_TRUE(MkdirAll(target + "/inner", 0755));
  Status s = WriteFileAtomic(target, "data", 0600);
  ASSERT_FALSE(s);
  // The default temp name has a random suffix, so only its prefix and the end of the message are
  // checked.
  EXPECT_TRUE(s.error().message().starts_with("rename " + target + ".tmp-")) << s.error().message();
  EXPECT_TRUE(s.error().message().ends_with(" " + target + ": is a directory")) << s.error().message();
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"target"});
  EXPECT_EQ(entries(target), std::vector<std::string>{"inner"});

  // A missing directory fails at the temp file, naming it.
  Status m = WriteFileAtomic(path("nodir/f"), "data", 0600);
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrNotExist));
  // The parent directory is missing, so creating the temp file fails, and the error names the temp
  // file rather than the target.
  EXPECT_TRUE(m.error().message().starts_with("open " + path("nodir/f") + ".tmp-"));
}

TEST_F(FsTest, ReadMkdirExists) {
  auto missing = ReadFile(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": no such file or directory");
  EXPECT_FALSE(Exists(path("missing")));

  std::string big(200000, 'x');
  // An embedded NUL checks that the byte is not treated as an end; 200000 bytes take three
  // 65536-byte reads plus one of 3392 before the read that returns 0.
  big[123456] = '\0';
  ASSERT_TRUE(WriteFileAtomic(path("big"), big, 0600));
  EXPECT_EQ(ReadFile(path("big")).value(), big);
  EXPECT_TRUE(Exists(path("big")));

  ::umask(077);
  ASSERT_TRUE(MkdirAll(path("a/b/c/"), 0750));
  EXPECT_EQ(modeOf(path("a")), 0750u);
  EXPECT_EQ(modeOf(path("a/b/c")), 0750u);
  // An existing directory returns early, before any chmod, so its bits stay at 0750.
  ASSERT_TRUE(MkdirAll(path("a/b"), 0700));  // existing: fine, bits untouched
  EXPECT_EQ(modeOf(path("a/b")), 0750u);
  // The recursion reaches "big", a regular file, so the error names "big" and not "big/sub".
  Status notDir = MkdirAll(path("big/sub"), 0700);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "mkdir " + path("big") + ": not a directory");
}

TEST_F(FsTest, ReplaceFileNamesTempAndWordsStepsAsAsked) {
  // A fixed temp name is reused and truncated; the wrapper sees each step.
  std::string target = path("state.json");
  // The leftover at the fixed temp name is longer than the new data; only truncation leaves the
  // target holding just "new".
  ASSERT_TRUE(WriteFileInPlace(target + ".tmp", "stale and long leftover", 0644));
  std::vector<FileStep> seen;
  ReplaceOptions opts{.perm = 0640, .temp = target + ".tmp"};
  opts.wrap = [&](FileStep step, const Error& err, const std::string& tmp) {
    seen.push_back(step);
    return Wrap(err, "renaming " + tmp);
  };
  ASSERT_TRUE(ReplaceFile(target, "new", opts));
  EXPECT_EQ(ReadFile(target).value(), "new");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"state.json"});
  // The wrapper is called only for failing steps.
  EXPECT_TRUE(seen.empty());

  // A failed rename goes through the wrapper and leaves no temp file.
  ASSERT_TRUE(MkdirAll(path("blocked/inner"), 0755));
  Status s = ReplaceFile(path("blocked"), "x", ReplaceOptions{.temp = path("blocked.tmp"), .wrap = opts.wrap});
  ASSERT_FALSE(s);
  EXPECT_EQ(seen, std::vector<FileStep>{FileStep::kRename});
  // The wrapper's text comes first, followed by the rename error that names both the temp file and
  // the target.
  EXPECT_EQ(s.error().message(), "renaming " + path("blocked.tmp") + ": rename " + path("blocked.tmp") + " " +
                                     path("blocked") + ": is a directory");
  EXPECT_FALSE(Exists(path("blocked.tmp")));

  // A pattern ending in '*' gets a random suffix.
  Status m = ReplaceFile(path("nodir/f"), "x", ReplaceOptions{.temp = path("nodir/.tmp-*")});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("open " + path("nodir/.tmp-"))) << m.error().message();
  EXPECT_FALSE(m.error().message().starts_with("open " + path("nodir/.tmp-*")));
}

TEST_F(FsTest, StatRemoveAndChunkedRead) {
  ASSERT_TRUE(WriteFileAtomic(path("f"), "abc", 0600));
  auto info = Stat(path("f"));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->isDir);
  EXPECT_EQ(info->size, 3);
  EXPECT_TRUE(Stat(dir_).value().isDir);

  std::string got;
  ASSERT_TRUE(ReadFileChunks(path("f"), [&](std::string_view c) { got.append(c); }));
  EXPECT_EQ(got, "abc");
  Status open = ReadFileChunks(
      path("missing"), [](std::string_view) {},
      [](FileStep step, const Error& err) { return Wrap(err, step == FileStep::kOpen ? "opening" : "reading"); });
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "opening: open " + path("missing") + ": no such file or directory");
  // On Linux a directory opens and passes requireRegular, so the failure comes from the read.
  Status read = ReadFileChunks(dir_, [](std::string_view) {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read " + dir_ + ": is a directory");

  ASSERT_TRUE(RemoveFile(path("f")));
  Status again = RemoveFile(path("f"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrNotExist));
  EXPECT_EQ(again.error().message(), "remove " + path("f") + ": no such file or directory");
  auto gone = Stat(path("f"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotExist));
}

// A FIFO planted where a state file belongs used to hang the reader (and
// an in-place writer) in open(); both now refuse it at once.
TEST_F(FsTest, NonRegularFilesAreRefusedNotWaitedOn) {
  // Opening a FIFO for reading with O_NONBLOCK succeeds and is then refused by requireRegular;
  // opening it for writing with no reader fails with ENXIO, and both cases report "not a regular
  // file".
  const std::string fifo = path("state.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = ReadFile(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + fifo + ": not a regular file");
  auto w = WriteFileInPlace(fifo, "x", 0600);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "open " + fifo + ": not a regular file");
  // The durable replace puts a regular file in its place.
  ASSERT_TRUE(WriteFileAtomic(fifo, "{}", 0600));
  EXPECT_EQ(*ReadFile(fifo), "{}");
  // A directory keeps the system's own words.
  auto d = ReadFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("is a directory"), std::string::npos) << d.error().message();
}

TEST(Dirname, Cases) {
  struct Case {
    const char* path;
    const char* dir;
  };
  for (const Case& c : {Case{"/var/lib/x.json", "/var/lib"}, Case{"/x", "/"}, Case{"x", "."}, Case{"a/b/", "a/b"},
                        Case{"C:\\data\\agent.exe", "C:\\data"}}) {
    EXPECT_EQ(Dirname(c.path), c.dir) << c.path;
  }
}

TEST_F(FsTest, LockFileIsExclusiveAndRemovedOnRelease) {
  const std::string lock = path("x.lock");
  // With two attempts and a 1 ms delay, a contended Acquire gives up after about 2 ms.
  const LockFile::Timing quick{.attempts = 2, .retryDelay = std::chrono::milliseconds(1)};
  {
    auto held = LockFile::Acquire(lock, quick);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ(LockFileHolder(ReadFile(lock).value()), ::getpid());
    // Our own live pid holds it: a second taker gets nothing.
    auto second = LockFile::Acquire(lock, quick);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    EXPECT_TRUE(Exists(lock));
  }
  // When the scope ends, the LockFile destructor unlinks the file.
  EXPECT_FALSE(Exists(lock));

  // Another failure than a held lock is an error naming the file.
  auto noDir = LockFile::Acquire(path("absent/x.lock"), quick);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().message(), "open " + path("absent/x.lock") + ": no such file or directory");
}

TEST(LockFileHolder, Parsing) {
  EXPECT_EQ(LockFileHolder("1234\n"), 1234);
  // The content is trimmed and then cut at the first line end, so the trailing text is ignored.
  EXPECT_EQ(LockFileHolder("  42  \n garbage"), 42);
  // The leading blank lines are trimmed first, so the first line seen is " 7 ".
  EXPECT_EQ(LockFileHolder("\n\n 7 \n"), 7);
  EXPECT_EQ(LockFileHolder("+5"), 5);
  EXPECT_EQ(LockFileHolder(""), 0);
  EXPECT_EQ(LockFileHolder("abc"), 0);
  // The trailing letters leave from_chars short of the end, so the value is rejected.
  EXPECT_EQ(LockFileHolder("12abc"), 0);
  EXPECT_EQ(LockFileHolder("0"), 0);
  // "-3" parses as a number but fails the positive check.
  EXPECT_EQ(LockFileHolder("-3"), 0);
  EXPECT_EQ(LockFileHolder("99999999999999999999999"), 0);
}

}  // namespace
}  // namespace tq
