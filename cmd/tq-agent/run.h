// The `run` command: hosts the agent in the foreground (or under systemd)
// and turns config.yaml and an enrolled identity into a running Agent.
#pragma once

#include <chrono>

#include "cmd/tq-agent/root.h"

namespace tq::cli {

// How long a stopped agent may take to end its run before the process leaves.
inline constexpr std::chrono::seconds kStopLimit{20};

Command RunCommand();

}  // namespace tq::cli
