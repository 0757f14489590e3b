#include "internal/base/fs.h"
#include "internal/base/lock_file_os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/proc.h"

namespace tq {
namespace {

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

std::string randomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

using StepError = std::function<Error(FileStep, Error)>;

Error notRegular(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: not a regular file", op, path));
}

// Files are read and written whole; a FIFO, socket or device in their place
// would block or never end. Directories keep the system's own error.
Status requireRegular(int fd, std::string_view op, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Fail(notRegular(op, path));
  // Regular files never block; clear the flag anyway for the reads that follow.
  // Callers open with no other status flag, so none is lost by setting 0.
  (void)::fcntl(fd, F_SETFL, 0);
  return Ok();
}

// Writes, flushes and sets the mode of an open file; the error names path.
Status fillFile(UniqueFd& fd, const std::string& name, std::string_view data, FileMode perm, const StepError& fail) {
  if (int err = writeAll(fd.get(), data); err != 0)
    return Fail(fail(FileStep::kWrite, Error::FromErrno(err, "write", name)));
  if (::fsync(fd.get()) != 0) return Fail(fail(FileStep::kSync, Error::FromErrno(errno, "sync", name)));
  if (::fchmod(fd.get(), static_cast<mode_t>(perm)) != 0)
    return Fail(fail(FileStep::kChmod, Error::FromErrno(errno, "chmod", name)));
  if (int err = fd.Close(); err != 0) return Fail(fail(FileStep::kClose, Error::FromErrno(err, "close", name)));
  return Ok();
}

// Creates the temp file as `pattern` asks (see ReplaceOptions::temp).
UniqueFd createTemp(const std::string& path, const std::string& pattern, std::string& tmp) {
  if (!pattern.empty() && pattern.back() != '*') {
    tmp = pattern;
    // A link or FIFO planted at the fixed name is refused, not written through.
    return UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  }
  const std::string prefix = pattern.empty() ? path + ".tmp-" : pattern.substr(0, pattern.size() - 1);
  int raw = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = prefix + randomSuffix();
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw >= 0 || errno != EEXIST) break;
  }
  return UniqueFd(raw);
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  const std::string dir = Dirname(path);
  std::string tmp;
  StepError fail = [&](FileStep step, Error e) { return opts.wrap ? opts.wrap(step, e, tmp) : e; };
  UniqueFd fd = createTemp(path, opts.temp, tmp);
  if (!fd) return Fail(fail(FileStep::kOpen, Error::FromErrno(errno, "open", tmp)));
  Status st = fillFile(fd, tmp, data, opts.perm, fail);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Go's LinkError text: "rename <old> <new>: <reason>".
    st = Fail(fail(FileStep::kRename, Error::FromErrno(errno, "rename", tmp + " " + path)));
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Flushing the directory makes the rename itself durable.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) {
    if (!opts.dirSyncErrors) return Ok();
    return Fail(fail(FileStep::kSyncDir, Error::FromErrno(errno, "open", dir)));
  }
  if (::fsync(dirFd.get()) != 0 && errno != EINVAL && opts.dirSyncErrors)
    return Fail(fail(FileStep::kSyncDir, Error::FromErrno(errno, "sync", dir)));
  return Ok();
}

Status WriteFileInPlace(const std::string& path, std::string_view data, FileMode perm,
                        const std::function<Error(FileStep, const Error&)>& wrap) {
  StepError fail = [&](FileStep step, Error e) { return wrap ? wrap(step, e) : e; };
  // Non-blocking so that a FIFO planted at path cannot hang the open.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(perm)));
  if (!fd) {
    int err = errno;
    if (err == ENXIO) return Fail(fail(FileStep::kOpen, notRegular("open", path)));
    return Fail(fail(FileStep::kOpen, Error::FromErrno(err, "open", path)));
  }
  if (Status st = requireRegular(fd.get(), "open", path); !st) return Fail(fail(FileStep::kOpen, st.error()));
  if (::ftruncate(fd.get(), 0) != 0) return Fail(fail(FileStep::kOpen, Error::FromErrno(errno, "truncate", path)));
  return fillFile(fd, path, data, perm, fail);
}

Status ReadFileChunks(const std::string& path, const std::function<void(std::string_view)>& sink,
                      const std::function<Error(FileStep, const Error&)>& wrap) {
  auto fail = [&](FileStep step, Error e) { return Fail(wrap ? wrap(step, e) : e); };
  // Non-blocking so that a FIFO in place of a file cannot hang the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(FileStep::kOpen, Error::FromErrno(errno, "open", path));
  if (Status st = requireRegular(fd.get(), "open", path); !st) return fail(FileStep::kOpen, st.error());
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FileStep::kRead, Error::FromErrno(errno, "read", path));
    }
    if (n == 0) return Ok();
    sink(std::string_view(buf, static_cast<size_t>(n)));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  std::string out;
  TQ_TRY(ReadFileChunks(path, [&](std::string_view chunk) { out.append(chunk); }));
  return out;
}

Status MkdirAll(const std::string& path, FileMode perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (size_t slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0)
    TQ_TRY(MkdirAll(trimmed.substr(0, slash), perm));
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(perm)) != 0) {
    int err = errno;
    // Lost a race with another creator: fine if it is a directory.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(err, "mkdir", path));
  }
  // mkdir applies the umask; set the bits asked for.
  if (::chmod(trimmed.c_str(), static_cast<mode_t>(perm)) != 0) return Fail(Error::FromErrno(errno, "chmod", path));
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  return FileInfo{.isDir = S_ISDIR(st.st_mode), .size = static_cast<int64_t>(st.st_size)};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove", path));
  return Ok();
}

// ---- LockFile ----

namespace detail {

// Creates the lock file exclusively with the holder's pid already in it, so
// a holder killed at any moment leaves a lock that names it (and is taken
// over at once) rather than an empty one that would be waited on for a
// minute. Returns 0 or an errno value (EEXIST when the lock is taken).
int CreateLockFile(const std::string& path) {
  const std::string dir = Dirname(path);
  std::string pid = fmt::format("{}\n", ::getpid());
  if (UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)); fd) {
    int err = 0;
    if (::write(fd.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) err = errno ? errno : EIO;
    std::string procPath = fmt::format("/proc/self/fd/{}", fd.get());
    if (err == 0 && ::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) err = errno;
    fd.reset();
    // Without /proc the unnamed file cannot be linked; use the plain form.
    if (err != ENOENT || ::access(dir.c_str(), F_OK) != 0) return err;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return errno;
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return errno;
  // A short write only weakens the holder record; the file's existence is the lock.
  [[maybe_unused]] ssize_t n = ::write(fd.get(), pid.data(), pid.size());
  return 0;
}

// Removes the lock file at path if it is stale; false when it is live or
// could not be examined.
bool RemoveStaleLockFile(const std::string& path, int attempt) {
  using namespace std::chrono;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto content = ReadFile(path);
  int64_t holder = content ? LockFileHolder(*content) : 0;
  auto mtime = system_clock::time_point{seconds{st.st_mtim.tv_sec} + nanoseconds{st.st_mtim.tv_nsec}};
  auto age = system_clock::now() - mtime;
  bool stale = (holder > 0 && (holder > INT_MAX || !ProcessAlive(static_cast<pid_t>(holder)))) ||
               (holder == 0 && age > seconds{60}) || age > seconds{600};
  if (!stale) return false;
  // Move the lock aside before deleting it, and delete only the file that
  // was judged: a contender may have replaced a stale lock with a live one
  // since the stat, and that one must survive.
  std::string aside = fmt::format("{}.stale-{}-{}", path, ::getpid(), attempt);
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    struct stat moved {};
    if (::stat(aside.c_str(), &moved) == 0 && (moved.st_ino != st.st_ino || moved.st_dev != st.st_dev)) {
      // Not the file we judged: put it back unless yet another lock appeared.
      [[maybe_unused]] int rc = ::link(aside.c_str(), path.c_str());
    }
    ::unlink(aside.c_str());
  }
  return true;
}

}  // namespace detail

LockFile::~LockFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace tq
