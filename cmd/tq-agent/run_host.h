// The host parts of `run`: diagnostics collection and the domain-secret
// endpoint (the latter's allowed callers differ by host).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/agent/agent.h"
#include "internal/broker/client.h"
#include "internal/config/config.h"
#include "internal/platform/platform.h"

namespace tq::ssosocket {
class Server;
}

namespace tq::cli {

// collect_diagnostics: the collector over this host's sources, delivery
// through the broker client's transport. The applied policies are read
// through agentRef once the agent exists.
std::shared_ptr<agent::DiagnosticsRunner> newDiagnostics(const config::Config& cfg,
                                                         std::shared_ptr<const platform::Platform> plat,
                                                         const log::Logger& logger, const std::string& version,
                                                         const std::shared_ptr<broker::Client>& client,
                                                         std::shared_ptr<std::atomic<agent::Agent*>> agentRef);

// The agent's port over a domain-secret server.
std::shared_ptr<agent::SecretSocket> secretSocketPort(std::shared_ptr<ssosocket::Server> server);

// The domain-secret server for the allowed callers of the configuration
// (user ids on Linux, SIDs on Windows).
std::shared_ptr<agent::SecretSocket> newSecretSocket(const config::Config& cfg,
                                                     const std::shared_ptr<broker::Client>& client,
                                                     const log::Logger& logger);

}  // namespace tq::cli
