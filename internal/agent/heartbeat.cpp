// One heartbeat cycle: gather the machine's state, send it, apply the reply.
#include "internal/agent/agent.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace tq::agent {

// What one cycle sent, for applying the reply.
struct Agent::Beat {
  broker::HeartbeatRequest req;
  std::string tqVersion;
  // acknowledgeDelivered passes this count to removeSentResults after a successful send. The count
  // taken at gather time, not the queue's size when the reply arrives, decides how many results
  // leave.
  size_t resultCount = 0;                  // queued results the request carries
  std::optional<std::string> manifestSig;  // set when the manifest goes out
  std::string manifestVersion;
};

void Agent::handleHeartbeat(const Context& ctx) {
  // The beat is always gathered. Without a broker the beat is still built, so gather's effects
  // happen (liveness reconciliation, readiness watch), but nothing is sent or acknowledged.
  Beat beat = gather(ctx);
  addManifest(beat);
  if (!broker_) return;
  auto reply = broker_->Heartbeat(ctx, beat.req);
  // On a failed send nothing is acknowledged. The results, manifest, peripheral ack and update
  // reports all go out again with the next beat.
  if (!reply) {
    logger_.Error("heartbeat failed", "error", reply.error());
    return;
  }
  // Acknowledging comes before applying, so this beat's results, counted in resultCount, are
  // removed before the reply's commands queue new results.
  acknowledgeDelivered(beat, *reply);
  applyReply(ctx, beat, *reply);
}

// The machine's state as the request reports it.
Agent::Beat Agent::gather(const Context& ctx) {
  // Without a TQ client the service is reported as "stopped" with an empty version.
  TQStatus tqs{"stopped", ""};
  if (tq_) tqs = tq_->Status(ctx);
  auto obs = observeLocal();
  reconcileSessionLiveness(obs);
  std::string coreStatus = determineTQCoreStatus(session_->currentSession(), obs);
  auto results = snapshotResults();
  auto readiness = collectDesktopReadiness(tqs.status == "running");
  if (!readiness.Ready) readinessWatch_->start(ctx);
  // Whole seconds since startedAt_; duration_cast truncates, so 59.9 s reports as 59.
  int64_t uptime = std::chrono::duration_cast<std::chrono::seconds>(now() - startedAt_).count();

  Beat beat;
  beat.tqVersion = tqs.version;
  beat.resultCount = results.size();
  broker::HeartbeatRequest& req = beat.req;
  req.agent_version = opts_.version;
  req.config_revision = configRevision_;
  req.tq_service_version = tqs.version;
  req.tq_service_status = tqs.status;
  req.tq_core_status = coreStatus;
  req.uptime_seconds = uptime;
  req.command_results = std::move(results);
  req.desktop_readiness = desktopready::ToJSON(readiness);
  req.local_streams = localStreamsReport(obs);
  // The peripheral ack repeats with every beat until one gets a reply, because only
  // acknowledgeDelivered resets it.
  req.applied_peripheral_policies = pendingPeripheralAck_;
  req.update_reports = updates_->snapshotCompReports();
  req.update_report = updates_->drainReport();
  if (creds_) {
    if (auto c = creds_->Load()) req.update_instance_id = c->UpdateInstanceID;
  }
  if (metricsEnabled() && collectMetrics_) {
    auto m = collectMetrics_();
    // A metrics failure does not fail the beat; the request simply goes out without metrics.
    if (m)
      req.metrics = *m;
    else
      logger_.Warn("collecting metrics; sending heartbeat without metrics", "error", m.error());
  }
  req.session = session_->sessionReport();
  req.session_probe = session_->sessionProbeReport();
  return beat;
}

// The manifest goes out until a beat carrying the compiled signature got
// through.
void Agent::addManifest(Beat& beat) {
  std::string sig(TrimSpace(opts_.manifestSig));
  // Once a beat carrying this signature has gone through, later beats skip rendering the manifest.
  // If manifest_ is not set, the manifest is never sent.
  if (sig == manifestSentSig_ || !manifest_) return;
  auto m = manifest_();
  if (!m) {
    logger_.Warn("rendering manifest for heartbeat failed; sending without manifest", "error", m.error());
    return;
  }
  beat.req.manifest = m->map;
  beat.req.manifest_sig = sig;
  // Setting this is what tells acknowledgeDelivered to record the signature as sent.
  beat.manifestSig = sig;
  beat.manifestVersion = m->version;
}

// What the broker has now received leaves the queues.
void Agent::acknowledgeDelivered(const Beat& beat, const broker::HeartbeatResponse& resp) {
  const broker::HeartbeatRequest& req = beat.req;
  // The terminal session report is acknowledged only when the request carried an ended session and
  // the broker echoed its report_id. Otherwise it is sent again.
  if (req.session && req.session->ended && resp.session_report_ack == req.session->report_id) {
    session_->ackTerminalReport(resp.session_report_ack);
  }
  // A probe request in the reply runs now, and its outcome is stored for the next beat's
  // session_probe.
  session_->setSessionProbe(runSessionProbe(resp.session_probe));
  if (beat.manifestSig) {
    manifestSentSig_ = *beat.manifestSig;
    logger_.Info("behavioural manifest sent to broker", "manifest_version", beat.manifestVersion, "signed",
                 !beat.manifestSig->empty());
  }
  removeSentResults(beat.resultCount);
  // The reset happens before applyReply, so a new ack from this reply's peripheral policies
  // survives until the next beat.
  pendingPeripheralAck_.reset();
  updates_->removeSentCompReports(req.update_reports.size());
  if (req.update_report) {
    updates_->reportSent(*req.update_report);
    logger_.Info("update report delivered to broker", "status", req.update_report->status, "from_version",
                 req.update_report->from_version, "target_version", req.update_report->target_version,
                 "health_gate_passed", req.update_report->health_gate_passed);
  }
}

// The broker's directives: policies, updates, configuration, commands.
void Agent::applyReply(const Context& ctx, const Beat& beat, const broker::HeartbeatResponse& resp) {
  applyAgentPolicies(resp.agent_policies);
  updates_->applyPolicy(resp.agent_update_policy);
  updates_->handleAvailableUpdate(ctx, resp.available_update);
  updates_->handleComponentUpdates(ctx, resp.available_updates, "", beat.tqVersion);
  // Only a higher remote revision starts a sync. An equal or lower one is ignored.
  if (resp.config_revision > configRevision_) {
    logger_.Info("config revision changed", "local", configRevision_, "remote", resp.config_revision);
    syncConfig(ctx, resp.config_revision);
  }
  handleCommands(ctx, resp.commands);
  // A reply that carried commands asks for an early beat, so their results go out before the
  // regular period ends.
  if (!resp.commands.empty()) requestBeat();
  if (resp.peripheral_policies) {
    // An incomplete reconciliation returns nullopt. Because pendingPeripheralAck_ was reset,
    // nothing is acknowledged and the broker keeps sending the policies.
    if (auto ack = peripherals_->apply(ctx, *resp.peripheral_policies)) pendingPeripheralAck_ = ack;
  }
  if (resp.session_policies) sessionStop_->updatePolicies(*resp.session_policies);
  if (!resp.jwt.empty()) updateCredentials(resp.jwt);
  sso_->deliver(ctx, resp.vm_id, resp.kid);
  ssoReconciler_->reconcileTQServiceSSO(ctx);
  logger_.Debug("heartbeat ok", "config_revision", resp.config_revision, "commands", resp.commands.size());
}

// Commands run in order up to kMaxCommandsPerReply; the rest of one reply
// is answered "error" unrun, so a broker's flood cannot queue unbounded work.
void Agent::handleCommands(const Context& ctx, const std::vector<broker::AgentCommand>& commands) {
  size_t n = 0;
  for (const auto& cmd : commands) {
    // n counts every command, run or not. If the limit were 2, a reply of 5 would run the first 2
    // and answer the other 3 with this error.
    if (n++ < kMaxCommandsPerReply) {
      handleCommand(ctx, cmd);
      continue;
    }
    broker::CommandResult result;
    result.command_id = cmd.id;
    result.status = "error";
    result.message = fmt::format("not run: more than {} commands in one heartbeat reply", kMaxCommandsPerReply);
    appendResult(std::move(result));
  }
  // The warning is logged once per reply, not once per unrun command.
  if (commands.size() > kMaxCommandsPerReply) {
    logger_.Warn("heartbeat reply carried too many commands; the rest were answered with an error", "commands",
                 commands.size(), "limit", kMaxCommandsPerReply);
  }
}

}  // namespace tq::agent
