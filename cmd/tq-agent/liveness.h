// After enroll has saved new credentials: start or restart the agent's
// service and watch it until it has run steadily, so the exit code says
// whether the agent really runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace tq::cli {

struct AgentServiceStatus {
  int state = 0;  // service-manager state number (4 = Running)
  std::string stateName;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
};

// The agent's own service as the service manager shows it.
class AgentService {
 public:
  virtual ~AgentService() = default;
  // `notInstalled` is set when the manager says the service does not exist.
  [[nodiscard]] virtual Result<AgentServiceStatus> Query(const Context& ctx, bool& notInstalled) = 0;
  [[nodiscard]] virtual Result<bool> Registered(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Start(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Restart(const Context& ctx) = 0;
};

struct LivenessEnv {
  std::shared_ptr<AgentService> service;  // null: the service handle could not be created
  Error handleError{"no service manager"};
  log::Logger logger;
  std::ostream* out;
  std::ostream* err;
  std::string logDir;
  // Time of the probe period, the settle wait and the start deadline; tests
  // replace it and shorten nothing of the logic.
  Clock* clock = &Clock::Real();
};

inline constexpr std::chrono::seconds kProbePeriod{1};
inline constexpr std::chrono::seconds kSettlePeriod{3};
inline constexpr std::chrono::seconds kDefaultStartTimeout{60};
inline constexpr std::chrono::seconds kProbeBudget{5};

// The command's result: success, or the Russian error that ends enroll with 1.
[[nodiscard]] Status ensureServiceAfterEnroll(const Context& ctx, LivenessEnv& env, bool skipCheck,
                                              std::chrono::nanoseconds timeout);

}  // namespace tq::cli
