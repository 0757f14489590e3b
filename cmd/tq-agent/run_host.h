// The parts of `run` that differ by host: diagnostics collection and the
// domain-secret endpoint.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/agent/agent.h"
#include "internal/broker/client.h"
#include "internal/config/config.h"
#include "internal/platform/platform.h"

namespace tq::cli {

// collect_diagnostics: the collector over this host's sources, delivery
// through the broker client's transport. The applied policies are read
// through agentRef once the agent exists.
std::shared_ptr<agent::DiagnosticsRunner> newDiagnostics(const config::Config& cfg,
                                                         std::shared_ptr<const platform::Platform> plat,
                                                         const log::Logger& logger, const std::string& version,
                                                         const std::shared_ptr<broker::Client>& client,
                                                         std::shared_ptr<std::atomic<agent::Agent*>> agentRef);

// The domain-secret server for the allowed callers of the configuration.
std::shared_ptr<agent::SecretSocket> newSecretSocket(const config::Config& cfg,
                                                     const std::shared_ptr<broker::Client>& client,
                                                     const log::Logger& logger);

}  // namespace tq::cli
