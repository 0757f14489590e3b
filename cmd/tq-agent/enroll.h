// The operator's `enroll` command: the enrollment procedure under the
// identity lock, then the check that the agent's service comes up.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cmd/tq-agent/liveness.h"
#include "cmd/tq-agent/root.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/platform/platform.h"
#include "internal/platform/service_control.h"

namespace tq::cli {

inline constexpr std::chrono::seconds kEnrollDeadline{30};

// The agent's own service through the host's service manager.
std::shared_ptr<AgentService> NewAgentService(std::shared_ptr<platform::ServiceControl> services);

struct EnrollFlags {
  std::string server;
  std::string token;
  std::string vmID;
  bool skipServiceCheck = false;
  std::chrono::nanoseconds startTimeout = std::chrono::minutes(1);
};

[[nodiscard]] Status runEnroll(const std::string& configPath, const EnrollFlags& flags);

Command EnrollCommand();

}  // namespace tq::cli
