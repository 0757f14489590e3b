// Socket addresses as text: the same on both OSes once their socket headers
// are in.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "internal/base/net.h"
#include "internal/base/net_impl.h"

namespace tq {

namespace netdetail {

std::string AddressText(const sockaddr_storage& ss, bool unmapV4) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (unmapV4 && IN6_IS_ADDR_V4MAPPED(a6)) {
      inet_ntop(AF_INET, &a6->s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, a6, buf, sizeof buf);
    }
  }
  return buf;
}

}  // namespace netdetail

// Passes false, so mapped addresses keep their IPv6 form. ntohs turns the port from network byte
// order into a host number, and other families give "".
std::string FormatSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET)
    return netdetail::HostPort(netdetail::AddressText(ss, false),
                               ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port));
  if (ss.ss_family == AF_INET6)
    return netdetail::HostPort(netdetail::AddressText(ss, false),
                               ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port));
  return "";
}

}  // namespace tq
