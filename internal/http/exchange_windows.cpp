// The idle-connection check on Windows.
#include <winsock2.h>

#include "internal/http/exchange.h"

namespace tq::http::detail {

bool SocketStale(TcpConn& conn) {
  char c;
  int n = ::recv(static_cast<SOCKET>(conn.NativeHandle()), &c, 1, MSG_PEEK);
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return false;
  return true;  // data, end of stream, or an error
}

}  // namespace tq::http::detail
