// The update guard: applies what the agent staged from outside the agent
// process (stop, repoint current, start), holds the new agent to a health
// gate and switches back to the previous version when it fails. Every
// outcome is left in update.json for the agent to report.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/platform/platform.h"
#include "internal/platform/service_control.h"
#include "internal/updater/state_store.h"

namespace tq::guard {

inline constexpr int64_t kRollbackThreshold = 2;
inline constexpr int64_t kPreSwapFailureThreshold = 3;
inline constexpr std::chrono::minutes kRunBudget{12};
inline constexpr std::chrono::seconds kStopBudget{60};
inline constexpr std::chrono::milliseconds kStopPoll{200};

struct HealthConfig {
  std::chrono::nanoseconds sampleInterval = std::chrono::seconds(30);
  int requiredGoodSamples = 4;
  int maxSamples = 10;
  std::chrono::nanoseconds settleDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds probeTimeout = std::chrono::seconds(8);
};

// The enrolled identity as the guard checks it.
struct Identity {
  std::string agentID;
  std::string updateInstanceID;
};

struct Deps {
  std::shared_ptr<const platform::Platform> plat;
  std::shared_ptr<platform::ServiceControl> services;
  updater::StateStore state = updater::NewStateStore("");
  updater::StateStore command = updater::NewCommandStore("");
  std::function<Result<Identity>()> credentials;
  std::function<bool()> registrationPending;
  // Absent probes count as failing.
  std::function<Status(const Context&)> brokerPing;
  std::function<Status(const Context&)> tqServicePing;
  // Runs the binary with --version; its combined output.
  std::function<Result<std::string>(const Context&, const std::string& binary)> runVersion;
  log::Logger logger = log::Default();
  // Absent: the built-in settings. Tests only.
  std::optional<HealthConfig> healthCfg;
  std::chrono::nanoseconds stopBudget = kStopBudget;
};

class Guard {
 public:
  explicit Guard(Deps deps);
  // One attempt; no error when nothing was staged or the update was applied.
  [[nodiscard]] Status Run(const Context& ctx);

 private:
  struct Attempt;
  Status runStaged(const Context& ctx, Attempt& a);
  // (switched, error)
  std::pair<bool, std::optional<Error>> transitionTo(const Context& ctx, const std::string& version);
  Status stopAndWait(const Context& ctx);
  Status identityGuard();
  Status rollback(const Context& ctx, Attempt& a, const std::string& reason);
  void recordReport(Attempt& a, const std::string& status, const std::string& error, const char* failureLog);
  Status recordPreSwapFailure(Attempt& a, const Error& err);

  Deps d_;
  log::Logger log_;
};

// The word after "version" in the output, else the whole trimmed output.
std::string parseVersionOutput(std::string_view out);
// Equal after trimming and dropping one leading 'v', then one leading 'V'.
bool sameVersion(std::string_view a, std::string_view b);

// The health gate: no error once enough good samples came in a row.
[[nodiscard]] Status awaitHealthy(const Context& ctx, const Deps& deps, const std::string& targetVersion,
                                  const log::Logger& logger);

}  // namespace tq::guard
