// Applying the broker's agent policy, configuration revision and refreshed
// token to the running agent and to credentials.json.
#include "internal/agent/agent.h"

namespace tq::agent {

// A nullopt map changes nothing, not even to defaults. The first application (old.applied false)
// pushes every setting. Later applications act only on fields that differ and return early,
// without persisting, when the maps print alike.
void Agent::applyAgentPolicies(const std::optional<JsonMap>& m) {
  if (!m) return;
  AgentPolicies next = agentPoliciesFromMap(*m);
  AgentPolicies old = currentPolicies();
  bool first = !old.applied;
  if (!first && mapsEqual(old.toMap(), next.toMap())) return;

  if (levelVar_ && (first || old.logLevel != next.logLevel)) {
    levelVar_->Set(log::ParseLevel(next.logLevel));
    logger_.Info("agent log level changed by policy", "log_level", next.logLevel);
  }
  if (first || old.streamMetricsEnabled != next.streamMetricsEnabled) {
    streamingMetrics_->setEnabled(next.streamMetricsEnabled);
  }
  {
    std::unique_lock lk(tickerMu_);
    // The period is changed only once heartbeats have started. beatsStarted_ is read under
    // tickerMu_ together with the ticker fields.
    if (beatsStarted_ && (first || old.heartbeatIntervalSec != next.heartbeatIntervalSec)) {
      // Restarts the schedule from now; a tick not yet taken is dropped.
      tickerPeriod_ = std::chrono::seconds(next.heartbeatIntervalSec);
      beatEpoch_ = now();
      nextBeat_ = beatEpoch_ + tickerPeriod_;
      // The lock is released before TrySend and logging. A TrySend that fails is ignored.
      lk.unlock();
      (void)rescheduled_.TrySend(1);
      logger_.Info("heartbeat interval changed by policy", "heartbeat_interval_sec", next.heartbeatIntervalSec);
    }
  }
  // Here metricsEnabled is only logged. This method toggles no collector for it.
  if (first || old.metricsEnabled != next.metricsEnabled) {
    logger_.Info("system metrics collection toggled by policy", "metrics_enabled", next.metricsEnabled);
  }
  {
    // Stored after the side effects and before persisting, so a failed save leaves the new policy
    // in force in memory.
    std::lock_guard lk(policiesMu_);
    policies_ = next;
  }
  persistAgentPolicies(next);
}

// Load, modify, then SaveIfCurrent. A failure at either step is logged and not retried.
void Agent::persistAgentPolicies(const AgentPolicies& p) {
  if (!creds_) return;
  auto c = creds_->Load();
  if (!c) {
    logger_.Warn("persisting agent policies: load credentials failed", "error", c.error());
    return;
  }
  c->AgentPolicies = p.toMap();
  if (auto st = creds_->SaveIfCurrent(*c); !st) {
    logger_.Warn("persisting agent policies: save credentials failed", "error", st.error());
  }
}

// The remote revision is ignored. The request sends the locally known revision. configRevision_
// advances even when no document came back, and a credentials load failure here is silent.
void Agent::syncConfig(const Context& ctx, int64_t /*remoteRevision*/) {
  if (!broker_) return;
  auto got = broker_->GetConfig(ctx, configRevision_);
  if (!got) {
    logger_.Error("config sync failed", "error", got.error());
    return;
  }
  if (got->document) logger_.Info("config synced", "revision", got->revision);
  configRevision_ = got->revision;
  if (!creds_) return;
  auto c = creds_->Load();
  if (!c) return;
  c->ConfigRevision = got->revision;
  if (got->document) c->Config = *got->document;
  if (auto st = creds_->SaveIfCurrent(*c); !st) logger_.Error("saving config revision", "error", st.error());
}

// Only the JWT field of the loaded credentials is replaced before the save.
void Agent::updateCredentials(const std::string& token) {
  if (!creds_) return;
  auto c = creds_->Load();
  if (!c) {
    logger_.Error("loading credentials for JWT update", "error", c.error());
    return;
  }
  c->JWT = token;
  if (auto st = creds_->SaveIfCurrent(*c); !st) logger_.Error("saving updated JWT", "error", st.error());
}

}  // namespace tq::agent
