// Name lookups of the Linux transport.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tq::http::detail {

// The addresses of host, as text. getaddrinfo cannot be interrupted, so it
// runs on a thread of its own and the caller waits only as long as ctx and
// deadline allow. Callers asking for a host whose lookup is still running
// wait for that one: a resolver that hangs holds one thread per name, not one
// per attempt.
Result<std::vector<std::string>> Resolve(const Context& ctx, const std::string& host,
                                         std::optional<std::chrono::steady_clock::time_point> deadline);

// Test seam: the lookup itself (getaddrinfo by default), returning 0 or an
// EAI_* code. Returns the one it replaces.
using HostLookup = int (*)(const std::string& host, std::vector<std::string>& addrs);
HostLookup SetHostLookupForTesting(HostLookup lookup);

}  // namespace tq::http::detail
