#include <io.h>

#include <cerrno>

#include "internal/base/fd.h"

namespace tq {

// Descriptors here are the C runtime's (_open/_wsopen_s), as on POSIX.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) _close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int rc = _close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

}  // namespace tq
