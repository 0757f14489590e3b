// The waits of a starting agent that is not enrolled yet: retrying a
// bootstrap enrollment, and idling until credentials appear.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace tq::enrollment {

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

}  // namespace tq::enrollment
