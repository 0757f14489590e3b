/*
 * Implements the diagnostics file helpers with POSIX calls: stat, readdir, glob(3), and file
 * descriptors for the reader, the spool and the work file. The I/O loops retry on EINTR, and other
 * errno values become errors that carry the operation and the path. The spool and the work file
 * share writeAllAt: the spool writes at explicit offsets with pwrite and reads with pread, while
 * the work file writes in call order through write. randomHex supplies the random part of spool
 * and work-file names from one shared generator.
 */
#include "internal/diag/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "internal/base/fd.h"

namespace tq::diag {

namespace {

// Backslash-escapes the characters glob(3) treats as special, so a directory such as "logs[1]"
// matches only itself. Backslashes are escaped too, so they stay literal.
std::string escapeGlob(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string baseName(std::string_view path) {
  size_t s = path.rfind('/');
  return std::string(s == std::string_view::npos ? path : path.substr(s + 1));
}

std::string patternLocator(const std::string& dir, const std::string& pattern) { return dir + "/" + pattern; }

// Only dir is escaped; the pattern keeps its wildcards.
std::string globPattern(const std::string& dir, const std::string& pattern) { return escapeGlob(dir) + "/" + pattern; }

Result<SourceStat> statSource(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  SourceStat s;
  s.regular = S_ISREG(st.st_mode);
  s.size = st.st_size;
  // Seconds plus nanoseconds of st_mtim, converted to SysTime's resolution. For example, 5 s and
  // 250000000 ns give 5.25 s past the epoch.
  s.modified = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return s;
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(Error::FromErrno(errno, "open", dir));
  std::vector<std::string> out;
  // readdir returns null both at the end and on error. errno is cleared first so that a nonzero
  // value afterwards signals a failure rather than a stale code.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(dir + "/" + std::string(n));
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno(err, "readdirent", dir));
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> globPaths(const std::string& pattern) {
  glob_t g{};
  // GLOB_NOSORT is used because the result is sorted once below, in byte order.
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // GLOB_NOMATCH yields an empty list; other codes besides GLOB_NOSPACE are reported as a read
  // error.
  if (rc != 0 && rc != GLOB_NOMATCH) return Fail(rc == GLOB_NOSPACE ? "out of memory" : "read error");
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

class FdReader final : public SourceReader {
 public:
  explicit FdReader(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // Returns 0 at end of file; short reads are passed through unchanged.
  Result<size_t> read(char* buf, size_t cap) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", path_));
    }
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Returns 0 or the errno of the failing call, looping over partial writes. With positioned set, it
// calls pwrite at `at` and advances `at` by each count; otherwise it calls write at the
// descriptor's current position.
int writeAllAt(int fd, std::string_view data, off_t at, bool positioned) {
  while (!data.empty()) {
    ssize_t n = positioned ? ::pwrite(fd, data.data(), data.size(), at) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return 0;
}

class FileSpool final : public Spool {
 public:
  explicit FileSpool(UniqueFd fd) : fd_(std::move(fd)) {}
  Status writeAt(uint64_t offset, std::string_view data) override {
    if (int err = writeAllAt(fd_.get(), data, static_cast<off_t>(offset), true); err != 0)
      return Fail(Error::FromErrno(err, "write", "diagnostics spool"));
    return Ok();
  }
  Result<size_t> readAt(uint64_t offset, char* buf, size_t cap) override {
    for (;;) {
      ssize_t n = ::pread(fd_.get(), buf, cap, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", "diagnostics spool"));
    }
  }

 private:
  UniqueFd fd_;
};

// Sixteen hex digits from a 64-bit Mersenne Twister seeded once from random_device. The mutex
// serialises use of the static generator.
std::string randomHex() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return fmt::format("{:016x}", rng());
}

class FdWorkFile final : public WorkFile {
 public:
  FdWorkFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  const std::string& path() const override { return path_; }
  Status write(std::string_view data) override {
    if (int err = writeAllAt(fd_.get(), data, 0, false); err != 0) return Fail(Error::FromErrno(err, "write", path_));
    return Ok();
  }
  Status sync() override {
    if (::fsync(fd_.get()) != 0) return Fail(Error::FromErrno(errno, "sync", path_));
    return Ok();
  }
  Result<int64_t> size() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path_));
    return static_cast<int64_t>(st.st_size);
  }
  // Returns Ok when the descriptor is already closed, so a second close is harmless.
  Status close() override {
    if (!fd_) return Ok();
    if (int err = fd_.Close(); err != 0) return Fail(Error::FromErrno(err, "close", path_));
    return Ok();
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<SourceReader>> openSource(const std::string& path, int64_t offset) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno(errno, "open", path));
  if (offset > 0 && ::lseek(fd.get(), offset, SEEK_SET) < 0) return Fail(Error::FromErrno(errno, "seek", path));
  return std::unique_ptr<SourceReader>(std::make_unique<FdReader>(std::move(fd), path));
}

Result<std::shared_ptr<Spool>> newFileSpool(const std::string& dir) {
  // O_TMPFILE creates an unnamed file in dir, so no name is ever visible; if that open fails, the
  // code falls back to a named file below.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) {
    // No O_TMPFILE on this file system: a named file, unlinked at once.
    std::string path = dir + "/spool-" + randomHex() + ".tmp";
    // O_EXCL makes an existing name fail rather than be reused.
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return Fail(Error::FromErrno(errno, "open", path));
    ::unlink(path.c_str());
  }
  return std::shared_ptr<Spool>(std::make_shared<FileSpool>(std::move(fd)));
}

Result<std::unique_ptr<WorkFile>> createWorkFile(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix) {
  // Retries only on EEXIST, each time with a fresh random name, for attempts 0 to 100; any other
  // error stops at once.
  for (int attempt = 0;; ++attempt) {
    std::string path = dir;
    path.append("/").append(prefix).append(randomHex()).append(suffix);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return std::unique_ptr<WorkFile>(std::make_unique<FdWorkFile>(std::move(fd), path));
    if (errno != EEXIST || attempt >= 100) return Fail(Error::FromErrno(errno, "open", path));
  }
}

Status setMode(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return Fail(Error::FromErrno(errno, "chmod", path));
  return Ok();
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename", from + " " + to));
  return Ok();
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

}  // namespace tq::diag
