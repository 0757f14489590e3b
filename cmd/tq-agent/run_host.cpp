/*
 * Builds the host-side parts the run command hands to the agent: a diagnostics service and an
 * adapter over the domain-secret server. newDiagnostics fills the collector options from the
 * config, platform and version, and reads the applied policies and system metrics lazily through
 * callbacks. It sends its output with the broker client's HTTP client.
 */
#include <optional>

#include "cmd/tq-agent/run_host.h"
#include "internal/agent/local_wiring.h"
#include "internal/diag/service.h"
#include "internal/manifest/manifest.h"
#include "internal/ssosocket/server.h"

namespace tq::cli {

namespace {

// The agent's secret-socket port over the domain-secret server.
class SecretSocketPort final : public agent::SecretSocket {
 public:
  explicit SecretSocketPort(std::shared_ptr<ssosocket::Server> s) : s_(std::move(s)) {}
  Status run(const Context& ctx) override { return s_->Run(ctx); }

 private:
  std::shared_ptr<ssosocket::Server> s_;
};

}  // namespace

std::shared_ptr<agent::DiagnosticsRunner> newDiagnostics(const config::Config& cfg,
                                                         std::shared_ptr<const platform::Platform> plat,
                                                         const log::Logger& logger, const std::string& version,
                                                         const std::shared_ptr<broker::Client>& client,
                                                         std::shared_ptr<std::atomic<agent::Agent*>> agentRef) {
  diag::CollectorOptions co = diag::defaultCollectorOptions();
  co.cfg = cfg;
  co.platform = plat;
  co.logger = logger.With("component", "diag");
  co.agentVersion = version;
  co.signature = std::string(manifest::CompiledSignature());
  co.spoolDir = diag::diagBundleDir(plat.get());
  // Returns nullopt when the agent has not been stored yet or has no applied policies, so a
  // collection that starts before the agent exists leaves policies out.
  co.policies = [agentRef]() -> std::optional<OrderedJson> {
    agent::Agent* a = agentRef->load();
    if (!a) return std::nullopt;
    auto p = a->currentPolicies();
    if (!p.applied) return std::nullopt;
    return p.toMap();
  };
  // Copies the system metrics field by field into the diagnostics type; an error from collecting
  // them is passed on unchanged.
  co.metrics = []() -> Result<diag::MetricsFigures> {
    TQ_ASSIGN_OR_RETURN(auto m, agent::collectSystemMetrics());
    return diag::MetricsFigures{m.cpu_percent, m.memory_used_mb, m.memory_total_mb, m.disk_used_gb, m.disk_total_gb};
  };
  diag::ServiceOptions so;
  so.collector = std::make_shared<diag::Collector>(std::move(co));
  so.platform = plat;
  // Delivery goes through the broker client's HTTP client, not a separately configured one.
  so.http = client->HTTPClient();
  so.logger = logger.With("component", "agent");  // the command's own records are the agent's
  return std::make_shared<diag::Service>(std::move(so));
}

std::shared_ptr<agent::SecretSocket> secretSocketPort(std::shared_ptr<ssosocket::Server> server) {
  return std::make_shared<SecretSocketPort>(std::move(server));
}

}  // namespace tq::cli
