// Broker commands: the closed command table, its policy gates and the
// result queue that the heartbeat drains.
#include "internal/agent/agent.h"

#include <fmt/format.h>

namespace tq::agent {

namespace {
// restartCommand gives the restart call a child context that carries this deadline, built with
// WithTimeout.
constexpr Duration kRestartBudget = std::chrono::seconds(30);  // a unit restart the service manager still finishes

// fillDiagResult's shape for a refused or failed collection.
JsonMap diagResult(const std::string& status, const std::string& bundleID, const std::string& error) {
  // bundle_id and error are left out when empty. For example, a rejected collection with no bundle
  // id yields {"status":"rejected","error":...}.
  JsonMap r = JsonMap::object();
  if (!bundleID.empty()) r["bundle_id"] = bundleID;
  r["status"] = status;
  if (!error.empty()) r["error"] = error;
  return r;
}

// An absent payload, a payload that is not an object, a missing key and a non-string value all
// return "". Callers treat "" as absent, so {"bundle_id": 7} counts as having no bundle id.
std::string payloadString(const std::optional<JsonMap>& payload, const char* key) {
  if (!payload || !payload->is_object()) return "";
  auto it = payload->find(key);
  if (it == payload->end() || !it->is_string()) return "";
  return it->get<std::string>();
}
}  // namespace

// The closed command table: the policy gate of each type (none: always
// allowed), the texts of a refusal, and the handler. A handler returns true
// when something else queues the result.
struct Agent::CommandSpec {
  std::string_view type;
  // A pointer to the AgentPolicies flag that must be true before the command runs. nullptr means
  // the command is never refused.
  bool AgentPolicies::*gate;
  std::string_view rejectedMessage;
  std::string_view rejectedLog;
  // handleCommand calls this through this->*. The result it receives already has the command id
  // set and status "success".
  bool (Agent::*handle)(const Context&, const broker::AgentCommand&, broker::CommandResult&);
};

const Agent::CommandSpec* Agent::findCommand(std::string_view type) {
  // The table has static storage, so the pointers findCommand returns stay valid. Lookup scans the
  // table for an exact type match. stop_session and logoff share one handler, but each has its own
  // policy flag.
  static constexpr CommandSpec kCommands[] = {
      {"stop_session", &AgentPolicies::allowStopSession, "disabled by agent policy", "command rejected by agent policy",
       &Agent::stopSessionCommand},
      {"logoff", &AgentPolicies::allowLogoff, "disabled by agent policy", "command rejected by agent policy",
       &Agent::stopSessionCommand},
      {"apply_policies", nullptr, "", "", &Agent::applyPoliciesCommand},
      {"restart_tq_service", &AgentPolicies::allowServiceRestart,
       "disabled by agent policy (allow_service_restart=false)", "restart_tq_service rejected by agent policy",
       &Agent::restartCommand},
      {"collect_diagnostics", &AgentPolicies::allowDiagnostics, "disabled by agent policy (allow_diagnostics=false)",
       "collect_diagnostics rejected by agent policy", &Agent::diagnosticsCommand},
  };
  for (const auto& c : kCommands) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

bool Agent::isCommandAllowed(const std::string& type) const {
  const CommandSpec* entry = findCommand(type);
  // An unknown type also returns true here. handleCommand checks for an unknown type before it
  // calls this, so there an unknown type is answered "error" and never reaches this check.
  if (!entry || !entry->gate) return true;
  return currentPolicies().*(entry->gate);  // defaults while none is applied
}

void Agent::handleCommand(const Context& ctx, const broker::AgentCommand& cmd) {
  logger_.Info("received command", "id", cmd.id, "type", cmd.type);
  broker::CommandResult result;
  result.command_id = cmd.id;
  result.status = "success";

  // There are four outcomes. An unknown type is answered "error", a gated-off type is answered
  // "rejected", and otherwise the handler runs. Every outcome queues the result except a handler
  // that returns true.
  const CommandSpec* entry = findCommand(cmd.type);
  if (!entry) {
    logger_.Warn("unknown command type", "type", cmd.type);
    result.status = "error";
    result.message = fmt::format("unknown command type: {}", cmd.type);
  } else if (!isCommandAllowed(cmd.type)) {
    rejectCommand(*entry, cmd, result);
  } else if ((this->*(entry->handle))(ctx, cmd, result)) {
    // Returning here skips appendResult, because the diagnostics completion callback queues this
    // command's result later.
    return;
  }
  appendResult(std::move(result));
}

void Agent::rejectCommand(const CommandSpec& entry, const broker::AgentCommand& cmd, broker::CommandResult& result) {
  result.status = "rejected";
  result.message = std::string(entry.rejectedMessage);
  // The choice of log shape compares handler pointers. The two stop-session types log their type
  // because they share one rejection text. A diagnostics rejection also gets a result body that
  // carries the bundle id.
  if (entry.handle == &Agent::stopSessionCommand) {
    logger_.Warn(entry.rejectedLog, "command_id", cmd.id, "type", cmd.type);
  } else {
    logger_.Warn(entry.rejectedLog, "command_id", cmd.id);
  }
  if (entry.handle == &Agent::diagnosticsCommand) {
    result.result = diagResult("rejected", payloadString(cmd.payload, "bundle_id"), result.message);
  }
}

bool Agent::stopSessionCommand(const Context& ctx, const broker::AgentCommand& cmd, broker::CommandResult& result) {
  sessionStop_->stopSession(ctx, result, cmd);
  return false;
}

bool Agent::applyPoliciesCommand(const Context&, const broker::AgentCommand&, broker::CommandResult& result) {
  // The policies themselves reach the agent in the heartbeat reply's agent_policies, which
  // applyReply applies. This command only acknowledges.
  result.message = "ack (policies delivered via heartbeat)";
  return false;
}

// True when a collection started and will queue the result itself.
bool Agent::diagnosticsCommand(const Context& ctx, const broker::AgentCommand& cmd, broker::CommandResult& result) {
  std::string bundleID = payloadString(cmd.payload, "bundle_id");
  // This returns before any claim is made, so there is nothing to release.
  if (bundleID.empty()) {
    logger_.Warn("collect_diagnostics command without bundle_id", "id", cmd.id);
    result.status = "error";
    result.message = "collect_diagnostics: missing bundle_id in payload";
    return false;
  }
  if (!claimDiagInflight(bundleID)) {
    logger_.Info("collect_diagnostics already in flight; skipping duplicate", "command_id", cmd.id, "bundle_id",
                 bundleID);
    // The status stays "success": a duplicate is answered as accepted, and it carries the bundle
    // id but starts no second collection.
    result.message = "collection already in progress for this bundle";
    result.result = JsonMap{{"bundle_id", bundleID}};
    return false;
  }
  // The claim holds until the collection has queued its result, so a
  // duplicate that arrives meanwhile is answered as one.
  auto done = [this, bundleID](broker::CommandResult r) {
    appendResult(std::move(r));
    releaseDiagInflight(bundleID);
  };
  if (diagnostics_->start(ctx, cmd, bundleID, std::move(done))) return true;
  // When start refuses, the callback never runs. Releasing the claim here is what lets a later
  // command for the same bundle try again.
  releaseDiagInflight(bundleID);
  result.status = "error";
  result.message = "collect_diagnostics: diagnostics collection is not available on this agent";
  result.result = diagResult("error", bundleID, result.message);
  return false;
}

bool Agent::restartCommand(const Context& ctx, const broker::AgentCommand&, broker::CommandResult& result) {
  // cancel runs as soon as the call returns. When restartTQService_ is not set, the result is a
  // failing Status and no restart is attempted.
  auto [rctx, cancel] = WithTimeout(ctx, kRestartBudget);
  Status st = restartTQService_ ? restartTQService_(rctx) : Status(Fail("service control is not available"));
  cancel();
  if (!st) {
    logger_.Error("restart_tq_service failed", "error", st.error());
    result.status = "error";
    result.message = fmt::format("restart_tq_service: {}", st.error().message());
    return false;
  }
  logger_.Info("tq-service restarted by broker command");
  result.message = "tq-service restarted";
  return false;
}

}  // namespace tq::agent
