// Pieces of the run host and of enrollment that need no broker: URL rules,
// the bootstrap retry and enrollment wait loops, the bounded stop, and the
// systemd readiness notification.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace tq::cli {

// Trims blanks, trailing slashes and one trailing /api/v1.
std::string normalizeBrokerURL(std::string_view raw);

// The enrolled URL unless config.yaml names a different, real one.
// `isPlaceholder` is the configuration's placeholder test.
std::string chooseBrokerURL(const std::string& enrolled, const std::string& configured,
                            const std::function<bool(std::string_view)>& isPlaceholder, const log::Logger& logger);

// host:port of a URL with the scheme's default port ("" when no host);
// IPv6 hosts are bracketed.
std::string dialAddressOf(std::string_view url);
// The IPv4 address of the interface that routes to the broker, or "".
std::string sourceIPToward(std::string_view url);
// The first non-loopback IPv4 interface address, or "".
std::string firstNonLoopbackIPv4();
// sourceIPToward, else firstNonLoopbackIPv4.
std::string detectIP(std::string_view url);

using SleepFunc = std::function<Status(const Context&, std::chrono::nanoseconds)>;

// Calls `attempt` until it succeeds, waiting 3 s, 6 s, ... up to 30 s between
// attempts. Only the end of ctx ends it with an error.
[[nodiscard]] Status bootstrapEnrollRetry(const Context& ctx, const log::Logger& logger,
                                          const std::function<Status(const Context&)>& attempt,
                                          const SleepFunc& sleep = {});

// What the enrollment wait needs from the identity files.
struct EnrollmentSource {
  // credentials.json loads; returns its agent id.
  std::function<Result<std::string>()> loadCredentials;
  // enrollment.json loads; returns {broker_identity, broker_url}.
  std::function<Result<std::pair<std::string, std::string>>()> loadBootstrap;
  std::function<Status(const Context&)> bootstrapEnroll;
  std::function<void()> removeBootstrap;
};

// Polls every `period` (5 s) until credentials exist, enrolling once per round
// from a bootstrap file that appeared meanwhile. Returns the agent id.
[[nodiscard]] Result<std::string> waitForEnrollment(const Context& ctx, const log::Logger& logger,
                                                    const EnrollmentSource& src,
                                                    std::chrono::nanoseconds period = std::chrono::seconds(5));

// Calls stop in a task of its own and waits at most `limit`; past that the
// stop is abandoned with a warning and the result is success.
[[nodiscard]] Status stopWithin(const std::function<Status()>& stop, std::chrono::nanoseconds limit,
                                const log::Logger& logger);

// Sends `state` (e.g. "READY=1") to $NOTIFY_SOCKET; false when unset or failed.
bool sdNotify(std::string_view state);

}  // namespace tq::cli
