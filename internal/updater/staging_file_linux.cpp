/*
 * Implements StagingFile and SourceFile over POSIX descriptors. Each object owns one descriptor,
 * which is set to -1 once it is moved from or closed, so the destructor closes it at most once.
 * SyncDir flushes a directory's entries and ignores every failure.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/updater/staging_file.h"

namespace tq::updater {

// open applies the mode only to a new file, and the umask masks it, so an existing file would keep
// its old bits without the fchmod below.
Result<StagingFile> StagingFile::Create(const std::string& path, FileMode perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  // The umask does not decide the bits.
  if (::fchmod(fd, perm) != 0) {
    // errno is saved because the close that follows may overwrite it.
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "chmod", path));
  }
  return StagingFile(path, fd);
}

StagingFile::StagingFile(StagingFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
StagingFile& StagingFile::operator=(StagingFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
}

// write may take only part of the buffer, so the loop advances past what was written and retries
// on EINTR; a call either writes all of data or fails.
Status StagingFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path_));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status StagingFile::Sync() {
  if (::fsync(fd_) != 0) return Fail(Error::FromErrno(errno, "sync", path_));
  return Ok();
}

// fd_ is detached before closing, so a failed close is never repeated by the destructor and a
// second Close returns Ok.
Status StagingFile::Close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return Fail(Error::FromErrno(errno, "close", path_));
  return Ok();
}

Result<SourceFile> SourceFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  return SourceFile(path, fd);
}
SourceFile::SourceFile(SourceFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
SourceFile& SourceFile::operator=(SourceFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}
// An interrupted read is retried, and a count of 0 means end of file.
Result<size_t> SourceFile::Read(char* buf, size_t cap) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", path_));
  }
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace tq::updater
