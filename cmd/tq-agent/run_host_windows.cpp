#include "cmd/tq-agent/run_host.h"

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

// The domain-secret named pipe is not built for Windows yet: the agent logs
// that domain password-less logon is unavailable and runs on without it.
class NoSecretPipe final : public agent::SecretSocket {
 public:
  Status run(const Context&) override {
    return Fail(Error("the domain-secret pipe \\\\.\\pipe\\tq-agent-sso is not built for Windows"));
  }
};

}  // namespace

std::shared_ptr<agent::DiagnosticsRunner> newDiagnostics(const config::Config&,
                                                         std::shared_ptr<const platform::Platform>,
                                                         const log::Logger& logger, const std::string&,
                                                         const std::shared_ptr<broker::Client>&,
                                                         std::shared_ptr<std::atomic<agent::Agent*>>) {
  return std::make_shared<NoDiagnostics>(logger.With("component", "agent"));
}

std::shared_ptr<agent::SecretSocket> newSecretSocket(const config::Config&, const std::shared_ptr<broker::Client>&,
                                                     const log::Logger&) {
  return std::make_shared<NoSecretPipe>();
}

}  // namespace tq::cli
