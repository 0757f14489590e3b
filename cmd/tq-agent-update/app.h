// tq-agent-update as a program mode: assemble the guard, recover a missing
// current binary, run one guard attempt and end.
#pragma once

#include <memory>
#include <string>

#include "internal/servicehost/app.h"

namespace tq::guardcmd {

// The configuration path: TQ_AGENT_CONFIG, else the system config.yaml.
std::string ConfigPath();

// The app; `done` is cancelled when the guard run has ended, so the host
// stops waiting for a signal. `testHooks` lets the environment shorten the
// health gate (the testing build only).
std::shared_ptr<servicehost::App> NewGuardApp(std::string configPath, CancelFunc done, bool testHooks = false);

}  // namespace tq::guardcmd
