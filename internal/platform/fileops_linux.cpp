/*
 * POSIX implementation of the file operations the versioned layout needs. It uses stat for
 * existence, an unlink that tolerates a missing file, and rename for the replace. The copy reads
 * and writes in a loop that retries on EINTR, then finishes with fchmod, fsync and a checked
 * close. Errors carry the system errno, so callers can test for ENOENT, or for EBUSY and ETXTBSY
 * through isReplaceBusy.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/platform/fileops.h"

namespace tq::platform::fileops {

Status examine(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  return Ok();
}

Status removeFile(const std::string& path) {
  // ENOENT counts as success, so cleaning up a temp file that was never created does not fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno(errno, "remove", path));
  return Ok();
}

Status copyFileSync(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(Wrap(Error::FromErrno(errno, "open", src), fmt::format("opening source {}", src)));
  // O_TRUNC drops any earlier content if dst already exists.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0750));
  if (!out) return Fail(Wrap(Error::FromErrno(errno, "open", dst), fmt::format("creating {}", dst)));
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(Error::FromErrno(errno, "read", src), fmt::format("copying {} -> {}", src, dst)));
    }
    if (n == 0) break;
    // write may take fewer bytes than offered, so the loop continues from off until the whole
    // chunk is written.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Wrap(Error::FromErrno(errno, "write", dst), fmt::format("copying {} -> {}", src, dst)));
      }
      off += w;
    }
  }
  // The umask may have narrowed the creation bits.
  ::fchmod(out.get(), 0750);
  // The data is flushed here, before the caller renames the file into place.
  if (::fsync(out.get()) != 0) return Fail(Wrap(Error::FromErrno(errno, "sync", dst), fmt::format("fsync {}", dst)));
  in.reset();
  // The close is checked because a failed close can be the first report of a write error.
  if (int err = out.Close(); err != 0)
    return Fail(Wrap(Error::FromErrno(err, "close", dst), fmt::format("closing {}", dst)));
  return Ok();
}

Status replaceFile(const std::string& tmp, const std::string& dst) {
  // Both paths go into the error text, separated by a space.
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename", tmp + " " + dst));
  return Ok();
}

bool isReplaceBusy(const Error& err) {
  int e = err.sys_errno();
  // ETXTBSY is reported for an executable in use; both errors are treated as worth another
  // attempt.
  return e == EBUSY || e == ETXTBSY;
}

long currentPid() { return static_cast<long>(::getpid()); }

}  // namespace tq::platform::fileops
