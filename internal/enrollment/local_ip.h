// The address the agent reports at enrollment: the local IPv4 address that
// routes to the broker.
#pragma once

#include <string>
#include <string_view>

namespace tq::enrollment {

// The IPv4 address of the interface that routes to the broker, or "".
std::string sourceIPToward(std::string_view url);
// The first non-loopback IPv4 interface address, or "".
std::string firstNonLoopbackIPv4();
// sourceIPToward, else firstNonLoopbackIPv4.
std::string detectIP(std::string_view url);

}  // namespace tq::enrollment
