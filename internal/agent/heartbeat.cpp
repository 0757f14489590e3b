// One heartbeat cycle: gather the machine's state, send it, apply the reply.
#include "internal/agent/agent.h"

#include <algorithm>

#include "internal/base/text.h"

namespace tq::agent {

void Agent::handleHeartbeat(const Context& ctx) {
  // Gathering.
  TQStatus tqs{"stopped", ""};
  if (tq_) tqs = tq_->Status(ctx);
  auto obs = observeLocal();
  reconcileSessionLiveness(obs);
  std::string coreStatus = determineTQCoreStatus(currentSession(), obs);
  auto results = snapshotResults();
  if (!lastStreamInvNote_.empty()) {
    logger_.Info("streaming-server inventory anomaly cleared", "reported_version", "");
    lastStreamInvNote_.clear();
  }
  std::vector<broker::UpdateReport> compReports;
  {
    std::lock_guard lk(resultsMu_);
    compReports = pendingCompReports_;
  }
  auto readiness = collectDesktopReadiness(tqs.status == "running");
  kickReadinessWatch(ctx, readiness);
  int64_t uptime = std::chrono::duration_cast<std::chrono::seconds>(now() - startedAt_).count();
  auto streams = localStreamsReport(obs);

  broker::HeartbeatRequest req;
  req.agent_version = opts_.version;
  req.config_revision = configRevision_;
  req.tq_service_version = tqs.version;
  req.tq_service_status = tqs.status;
  req.tq_core_status = coreStatus;
  req.uptime_seconds = uptime;
  req.command_results = results;
  req.update_reports = compReports;
  req.desktop_readiness = desktopready::ToJSON(readiness);
  req.local_streams = streams;
  req.applied_peripheral_policies = pendingPeripheralAck_;
  if (hooks_.drainUpdateReport) req.update_report = hooks_.drainUpdateReport();
  if (creds_) {
    if (auto c = creds_->Load()) req.update_instance_id = c->UpdateInstanceID;
  }
  if (metricsEnabled() && hooks_.collectMetrics) {
    auto m = hooks_.collectMetrics();
    if (m)
      req.metrics = *m;
    else
      logger_.Warn("collecting metrics; sending heartbeat without metrics", "error", m.error());
  }
  req.session = sessionReport();
  req.session_probe = sessionProbeReport();

  std::optional<std::string> manifestSig;
  std::string manifestVersion;
  std::string sig(TrimSpace(opts_.manifestSig));
  if (sig != manifestSentSig_ && hooks_.manifest) {
    auto m = hooks_.manifest();
    if (!m) {
      logger_.Warn("rendering manifest for heartbeat failed; sending without manifest", "error", m.error());
    } else {
      req.manifest = m->map;
      req.manifest_sig = sig;
      manifestSig = sig;
      manifestVersion = m->version;
    }
  }

  // Exchange.
  if (!broker_) return;
  auto reply = broker_->Heartbeat(ctx, req);
  if (!reply) {
    logger_.Error("heartbeat failed", "error", reply.error());
    return;
  }
  const broker::HeartbeatResponse& resp = *reply;

  // Applying the reply.
  if (req.session && req.session->ended && resp.session_report_ack == req.session->report_id) {
    ackTerminalReport(resp.session_report_ack);
  }
  {
    auto probe = runSessionProbe(resp.session_probe);
    std::lock_guard lk(sessionMu_);
    pendingSessionProbe_ = probe;
  }
  if (manifestSig) {
    manifestSentSig_ = *manifestSig;
    logger_.Info("behavioural manifest sent to broker", "manifest_version", manifestVersion, "signed",
                 !manifestSig->empty());
  }
  removeSentResults(results.size());
  if (!compReports.empty()) {
    std::lock_guard lk(resultsMu_);
    size_t n = std::min(compReports.size(), pendingCompReports_.size());
    pendingCompReports_.erase(pendingCompReports_.begin(),
                              pendingCompReports_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  pendingPeripheralAck_.reset();
  if (req.update_report) {
    if (hooks_.ackUpdateReportSent) hooks_.ackUpdateReportSent(*req.update_report);
    logger_.Info("update report delivered to broker", "status", req.update_report->status, "from_version",
                 req.update_report->from_version, "target_version", req.update_report->target_version,
                 "health_gate_passed", req.update_report->health_gate_passed);
  }
  applyAgentPolicies(resp.agent_policies);
  if (hooks_.applyUpdatePolicy) hooks_.applyUpdatePolicy(resp.agent_update_policy);
  if (hooks_.handleAvailableUpdate) hooks_.handleAvailableUpdate(ctx, resp.available_update);
  if (hooks_.handleComponentUpdates) hooks_.handleComponentUpdates(ctx, resp.available_updates, "", tqs.version);
  if (resp.config_revision > configRevision_) {
    logger_.Info("config revision changed", "local", configRevision_, "remote", resp.config_revision);
    syncConfig(ctx, resp.config_revision);
  }
  for (const auto& cmd : resp.commands) handleCommand(ctx, cmd);
  if (!resp.commands.empty()) requestBeat();
  if (resp.peripheral_policies && hooks_.applyPeripheralPolicies) {
    if (auto ack = hooks_.applyPeripheralPolicies(ctx, *resp.peripheral_policies)) pendingPeripheralAck_ = ack;
  }
  if (resp.session_policies && hooks_.updateSessionPolicies) hooks_.updateSessionPolicies(*resp.session_policies);
  if (!resp.jwt.empty()) updateCredentials(resp.jwt);
  if (hooks_.deliverSSOArtifacts) hooks_.deliverSSOArtifacts(ctx, resp.vm_id, resp.kid);
  logger_.Debug("heartbeat ok", "config_revision", resp.config_revision, "commands", resp.commands.size());
}

}  // namespace tq::agent
