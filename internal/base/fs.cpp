#include "internal/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

namespace tq {
namespace {

// Closes a descriptor once; keeps the first errno of a failed close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string randomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// Writes, flushes and sets the mode of an open file; the error names path.
Status fillFile(Fd& fd, const std::string& name, std::string_view data, mode_t perm) {
  if (int err = writeAll(fd.get(), data); err != 0) return Fail(Error::FromErrno(err, "write", name));
  if (::fsync(fd.get()) != 0) return Fail(Error::FromErrno(errno, "sync", name));
  if (::fchmod(fd.get(), perm) != 0) return Fail(Error::FromErrno(errno, "chmod", name));
  if (fd.close() != 0) return Fail(Error::FromErrno(errno, "close", name));
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  const std::string dir = dirOf(path);
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = path + ".tmp-" + randomSuffix();
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw >= 0 || errno != EEXIST) break;
  }
  if (raw < 0) return Fail(Error::FromErrno(errno, "open", tmp));
  Fd fd(raw);
  Status st = fillFile(fd, tmp, data, perm);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Go's LinkError text: "rename <old> <new>: <reason>".
    st = Fail(Error::FromErrno(errno, "rename", tmp + " " + path));
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Flushing the directory makes the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(Error::FromErrno(errno, "open", dir));
  Fd dirFd(dfd);
  if (::fsync(dfd) != 0 && errno != EINVAL) return Fail(Error::FromErrno(errno, "sync", dir));
  return Ok();
}

Status WriteFileInPlace(const std::string& path, std::string_view data, mode_t perm) {
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (raw < 0) return Fail(Error::FromErrno(errno, "open", path));
  Fd fd(raw);
  return fillFile(fd, path, data, perm);
}

Result<std::string> ReadFile(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Fail(Error::FromErrno(errno, "open", path));
  Fd fd(raw);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(raw, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status MkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (size_t slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0)
    TQ_TRY(MkdirAll(trimmed.substr(0, slash), perm));
  if (::mkdir(trimmed.c_str(), perm) != 0) {
    int err = errno;
    // Lost a race with another creator: fine if it is a directory.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(err, "mkdir", path));
  }
  // mkdir applies the umask; set the bits asked for.
  if (::chmod(trimmed.c_str(), perm) != 0) return Fail(Error::FromErrno(errno, "chmod", path));
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tq
