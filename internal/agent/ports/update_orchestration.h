// Managed updates as the heartbeat sees them: the agent's own update outcome
// and the offers of the broker.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agent/policies.h"
#include "internal/base/context.h"
#include "internal/broker/types.h"

namespace tq::agent {

class UpdateOrchestration {
 public:
  virtual ~UpdateOrchestration() = default;
  // The outcome to report in the next heartbeat, if any.
  virtual std::optional<broker::UpdateReport> drainReport() = 0;
  // Component outcomes for the next heartbeat, and how many of them the
  // broker accepted.
  virtual std::vector<broker::UpdateReport> snapshotCompReports() { return {}; }
  virtual void removeSentCompReports(size_t n) { (void)n; }
  // The broker accepted the heartbeat that carried the report.
  virtual void reportSent(const broker::UpdateReport& report) = 0;
  virtual void applyPolicy(const std::optional<JsonMap>& policy) = 0;
  // The policy persisted in the credentials, at start-up: in force again,
  // nothing to persist.
  virtual void restorePolicy(const JsonMap& policy, const std::string& agentID) {
    (void)agentID;
    applyPolicy(policy);
  }
  virtual void handleAvailableUpdate(const Context& ctx, const std::optional<broker::AvailableUpdate>& offer) = 0;
  virtual void handleComponentUpdates(const Context& ctx, const std::vector<broker::AvailableUpdate>& offers,
                                      const std::string& ssVersion, const std::string& tqVersion) = 0;
};

// Updates are not built into this agent: nothing to report, offers ignored.
class NoUpdateOrchestration final : public UpdateOrchestration {
 public:
  std::optional<broker::UpdateReport> drainReport() override { return std::nullopt; }
  void reportSent(const broker::UpdateReport&) override {}
  void applyPolicy(const std::optional<JsonMap>&) override {}
  void handleAvailableUpdate(const Context&, const std::optional<broker::AvailableUpdate>&) override {}
  void handleComponentUpdates(const Context&, const std::vector<broker::AvailableUpdate>&, const std::string&,
                              const std::string&) override {}
};

}  // namespace tq::agent
