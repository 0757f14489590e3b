/*
 * Picks the IPv4 address to report: the local source address toward the broker's dial address,
 * else the first non-loopback interface address.
 */
#include "internal/enrollment/local_ip.h"

#include <cstdlib>

#include "internal/base/net.h"
#include "internal/base/url.h"

namespace tq::enrollment {

std::string sourceIPToward(std::string_view url) {
  std::string addr = DialAddress(url);
  if (addr.empty()) return "";
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:443" gives host "::1" after the
  // brackets are stripped, and port 443.
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = std::atoi(addr.c_str() + colon + 1);
  auto local = LocalAddressToward(host, port);
  if (!local || local->find(':') != std::string::npos) return "";  // IPv4 only
  return *local;
}

std::string detectIP(std::string_view url) {
  std::string ip = sourceIPToward(url);
  if (ip.empty()) ip = firstNonLoopbackIPv4();
  return ip;
}

}  // namespace tq::enrollment
