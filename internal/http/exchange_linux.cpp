// The idle-connection check on Linux.
#include <sys/socket.h>

#include <cerrno>

#include "internal/http/exchange.h"

namespace tq::http::detail {

bool SocketStale(TcpConn& conn) {
  char c;
  ssize_t n = ::recv(conn.NativeHandle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  return true;  // data, end of stream, or an error
}

}  // namespace tq::http::detail
