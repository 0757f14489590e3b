// Tests only: the agent's steps that the tests drive one at a time.
#pragma once

#include "internal/agent/agent.h"

namespace tq::agent {

// Holds a reference to one Agent and forwards each call to the member of the same name, so a test
// can drive a single heartbeat stage or read agent state without the run loop. It must not outlive
// the Agent it refers to.
struct AgentTestAccess {
  Agent& a;

  void handleHeartbeat(const Context& ctx) { a.handleHeartbeat(ctx); }
  void handleSessionEvent(const tqservice::SessionEvent& ev) { a.handleSessionEvent(ev); }
  void handleCommand(const Context& ctx, const broker::AgentCommand& cmd) { a.handleCommand(ctx, cmd); }
  bool isCommandAllowed(const std::string& type) const { return a.isCommandAllowed(type); }
  std::vector<broker::CommandResult> snapshotResults() const { return a.snapshotResults(); }
  void removeSentResults(size_t count) { a.removeSentResults(count); }
  void applyAgentPolicies(const std::optional<JsonMap>& m) { a.applyAgentPolicies(m); }
  std::optional<broker::SessionProbeResult> runSessionProbe(const std::optional<broker::SessionProbeRequest>& req) {
    return a.runSessionProbe(req);
  }
  // What the heartbeat does with a readiness report.
  void kickReadinessWatch(const Context& ctx, const std::optional<desktopready::Report>& report) {
    // A report that is present and not Ready starts the readiness watch, as gather does each beat.
    // A nullopt report, or one that is Ready, leaves the watch as it is.
    if (report && !report->Ready) a.readinessWatch_->start(ctx);
  }
  bool readinessWatching() const { return a.readinessWatch_->watching(); }
  Duration heartbeatPeriod() const { return a.heartbeatPeriod(); }
  int64_t configRevision() const { return a.configRevision_; }
  const std::string& manifestSentSig() const { return a.manifestSentSig_; }
  SessionState& session() { return *a.session_; }
};

// The returned struct holds only a reference, so copying it is cheap and every copy acts on the
// same Agent.
inline AgentTestAccess access(Agent& a) { return {a}; }

}  // namespace tq::agent
