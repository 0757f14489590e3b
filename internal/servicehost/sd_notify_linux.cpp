/*
 * Sends one datagram to the unix socket named by $NOTIFY_SOCKET, opening and closing a socket on
 * each call.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/servicehost/sd_notify.h"

namespace tq::servicehost {

bool sdNotify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return false;
  std::string p(path);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path as long as sun_path or longer is refused instead of being truncated.
  if (p.size() >= sizeof(sa.sun_path)) return false;
  std::memcpy(sa.sun_path, p.data(), p.size());
  // A leading "@" becomes a NUL byte, which selects the abstract namespace.
  if (p[0] == '@') sa.sun_path[0] = '\0';  // abstract namespace
  // The length covers exactly the path bytes with no terminator, which abstract names need.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; success needs the whole state sent in
  // one datagram.
  bool ok = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len) ==
            static_cast<ssize_t>(state.size());
  ::close(fd);
  return ok;
}

}  // namespace tq::servicehost
