/*
 * Builds the agent's secret socket on Linux: a socket server whose secrets come from the broker
 * client and whose allowed peers come from the configured UIDs, wrapped by secretSocketPort into
 * the agent's port.
 */
#include "cmd/tq-agent/run_host.h"
#include "internal/ssosocket/server.h"

namespace tq::cli {

std::shared_ptr<agent::SecretSocket> newSecretSocket(const config::Config& cfg,
                                                     const std::shared_ptr<broker::Client>& client,
                                                     const log::Logger& logger) {
  return secretSocketPort(ssosocket::Server::New(std::make_shared<ssosocket::BrokerSecrets>(client),
                                                 ssosocket::peersFromUIDs(cfg.SSO.DomainVault.SocketAllowedUIDs),
                                                 logger.With("component", "sso-secret-socket")));
}

}  // namespace tq::cli
