#include "cmd/tq-agent/run_host.h"
#include "internal/ssosocket/server.h"

namespace tq::cli {

namespace {

// The diagnostics collector masks secrets with RE2, which this build does
// not have: a collection is refused, and the agent answers the broker with
// an error result instead of a bundle.
class NoDiagnostics final : public agent::DiagnosticsRunner {
 public:
  explicit NoDiagnostics(log::Logger logger) : logger_(std::move(logger)) {}
  bool start(const Context&, const broker::AgentCommand& cmd, const std::string& bundleID, Done) override {
    logger_.Warn("collect_diagnostics: diagnostics collection is not built for Windows", "command_id", cmd.id,
                 "bundle_id", bundleID);
    return false;
  }

 private:
  log::Logger logger_;
};

// The agent's secret-socket port over the domain-secret pipe server.
class SecretPipePort final : public agent::SecretSocket {
 public:
  explicit SecretPipePort(std::shared_ptr<ssosocket::Server> s) : s_(std::move(s)) {}
  Status run(const Context& ctx) override { return s_->Run(ctx); }

 private:
  std::shared_ptr<ssosocket::Server> s_;
};

}  // namespace

std::shared_ptr<agent::DiagnosticsRunner> newDiagnostics(const config::Config&,
                                                         std::shared_ptr<const platform::Platform>,
                                                         const log::Logger& logger, const std::string&,
                                                         const std::shared_ptr<broker::Client>&,
                                                         std::shared_ptr<std::atomic<agent::Agent*>>) {
  return std::make_shared<NoDiagnostics>(logger.With("component", "agent"));
}

// Callers are allowed by the SIDs of the configuration.
std::shared_ptr<agent::SecretSocket> newSecretSocket(const config::Config& cfg,
                                                     const std::shared_ptr<broker::Client>& client,
                                                     const log::Logger& logger) {
  return std::make_shared<SecretPipePort>(ssosocket::Server::New(std::make_shared<ssosocket::BrokerSecrets>(client),
                                                                 cfg.SSO.DomainVault.SocketAllowedSIDs,
                                                                 logger.With("component", "sso-secret-socket")));
}

}  // namespace tq::cli
