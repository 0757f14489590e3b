// Small probes shared by status and doctor: TCP reachability with a time
// limit and a one-shot HTTP GET.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/http/http.h"

namespace tq::cli {

// Whether a TCP connection to host:port opens within `timeout` (closed at once).
bool tcpReachable(const std::string& host, int port, std::chrono::nanoseconds timeout);

// GET `url` through `transport` with an overall limit and a deadline of
// `timeout`; success means the response headers arrived (any status).
[[nodiscard]] Result<int> probeGET(const std::shared_ptr<http::Transport>& transport, const std::string& url,
                                   std::chrono::nanoseconds timeout);

}  // namespace tq::cli
