// The `run` command: hosts the agent in the foreground (or under systemd)
// and turns config.yaml and an enrolled identity into a running Agent.
#pragma once

#include <string>

#include "cmd/tq-agent/root.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/platform/platform.h"

namespace tq::cli {

inline constexpr std::chrono::seconds kStopLimit{20};

// The start-up sequence and the agent's run; nil on a clean stop.
[[nodiscard]] Status runAgentLoop(const Context& ctx, const std::string& configPath);

// Restores a missing current binary from the versions store; logs only.
void recoverCurrentIfMissing(const platform::Platform& plat, const log::Logger& logger);

Command RunCommand();

}  // namespace tq::cli
