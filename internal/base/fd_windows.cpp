#include <io.h>
#include <winsock2.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "internal/base/fd.h"
#include "internal/base/socket_fd.h"

namespace tq {
namespace {

std::mutex socketsMu;
std::unordered_set<int>& sockets() {
  static auto* s = new std::unordered_set<int>;
  return *s;
}

// Whether fd was adopted as a socket; it is forgotten here as it is closed.
bool takeSocket(int fd) {
  std::lock_guard lock(socketsMu);
  return sockets().erase(fd) > 0;
}

int closeAny(int fd) {
  if (takeSocket(fd)) return closesocket(static_cast<SOCKET>(fd)) == 0 ? 0 : EIO;
  return _close(fd) == 0 ? 0 : errno;
}

}  // namespace

namespace detail {
void AdoptSocketFd(int socket) {
  std::lock_guard lock(socketsMu);
  sockets().insert(socket);
}
}  // namespace detail

// Descriptors here are the C runtime's (_open/_wsopen_s), as on POSIX, or
// sockets adopted through AdoptSocketFd.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) closeAny(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  return closeAny(std::exchange(fd_, -1));
}

}  // namespace tq
