/*
 * Closes with POSIX close; reset skips closing when given the descriptor it already owns.
 */
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd.h"

namespace tq {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

}  // namespace tq
