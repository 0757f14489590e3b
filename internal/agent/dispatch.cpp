// Broker commands: the closed command table, its policy gates and the
// result queue that the heartbeat drains.
#include "internal/agent/agent.h"

#include <fmt/format.h>

namespace tq::agent {

namespace {
constexpr Duration kRestartBudget = std::chrono::seconds(30);

// fillDiagResult's shape for a refused or failed collection.
JsonMap diagResult(const std::string& status, const std::string& bundleID, const std::string& error) {
  JsonMap r = JsonMap::object();
  if (!bundleID.empty()) r["bundle_id"] = bundleID;
  r["status"] = status;
  if (!error.empty()) r["error"] = error;
  return r;
}

std::string payloadString(const std::optional<JsonMap>& payload, const char* key) {
  if (!payload || !payload->is_object()) return "";
  auto it = payload->find(key);
  if (it == payload->end() || !it->is_string()) return "";
  return it->get<std::string>();
}
}  // namespace

bool Agent::isCommandAllowed(const std::string& type) const {
  auto p = currentPolicies();  // defaults while none is applied
  if (type == "stop_session") return p.allowStopSession;
  if (type == "logoff") return p.allowLogoff;
  if (type == "restart_tq_service") return p.allowServiceRestart;
  if (type == "collect_diagnostics") return p.allowDiagnostics;
  return true;
}

void Agent::handleCommand(const Context& ctx, const broker::AgentCommand& cmd) {
  logger_.Info("received command", "id", cmd.id, "type", cmd.type);
  broker::CommandResult result;
  result.command_id = cmd.id;
  result.status = "success";

  if (cmd.type == "stop_session" || cmd.type == "logoff") {
    if (isCommandAllowed(cmd.type)) {
      if (hooks_.handleStopSession) {
        hooks_.handleStopSession(ctx, result, cmd);
      } else {
        result.status = "error";
        result.message = fmt::format("{}: session stop is not available on this agent", cmd.type);
      }
    } else {
      result.status = "rejected";
      result.message = "disabled by agent policy";
      logger_.Warn("command rejected by agent policy", "command_id", cmd.id, "type", cmd.type);
    }
  } else if (cmd.type == "apply_policies") {
    result.message = "ack (policies delivered via heartbeat)";
  } else if (cmd.type == "restart_tq_service") {
    if (isCommandAllowed(cmd.type)) {
      executeRestartTQService(ctx, result);
    } else {
      result.status = "rejected";
      result.message = "disabled by agent policy (allow_service_restart=false)";
      logger_.Warn("restart_tq_service rejected by agent policy", "command_id", cmd.id);
    }
  } else if (cmd.type == "collect_diagnostics") {
    std::string bundleID = payloadString(cmd.payload, "bundle_id");
    if (!isCommandAllowed(cmd.type)) {
      result.status = "rejected";
      result.message = "disabled by agent policy (allow_diagnostics=false)";
      logger_.Warn("collect_diagnostics rejected by agent policy", "command_id", cmd.id);
      result.result = diagResult("rejected", bundleID, result.message);
    } else if (bundleID.empty()) {
      logger_.Warn("collect_diagnostics command without bundle_id", "id", cmd.id);
      result.status = "error";
      result.message = "collect_diagnostics: missing bundle_id in payload";
    } else if (claimDiagInflight(bundleID)) {
      if (hooks_.dispatchCollectDiagnostics) {
        hooks_.dispatchCollectDiagnostics(ctx, cmd, bundleID);
        return;  // the collection queues its own result
      }
      releaseDiagInflight(bundleID);
      result.status = "error";
      result.message = "collect_diagnostics: diagnostics collection is not available on this agent";
      result.result = diagResult("error", bundleID, result.message);
    } else {
      logger_.Info("collect_diagnostics already in flight; skipping duplicate", "command_id", cmd.id, "bundle_id",
                   bundleID);
      result.message = "collection already in progress for this bundle";
      result.result = JsonMap{{"bundle_id", bundleID}};
    }
  } else {
    logger_.Warn("unknown command type", "type", cmd.type);
    result.status = "error";
    result.message = fmt::format("unknown command type: {}", cmd.type);
  }
  appendResult(std::move(result));
}

void Agent::executeRestartTQService(const Context& ctx, broker::CommandResult& result) {
  auto [rctx, cancel] = WithTimeout(ctx, kRestartBudget);
  Status st =
      hooks_.restartTQService ? hooks_.restartTQService(rctx) : Status(Fail("service control is not available"));
  cancel();
  if (!st) {
    logger_.Error("restart_tq_service failed", "error", st.error());
    result.status = "error";
    result.message = fmt::format("restart_tq_service: {}", st.error().message());
    return;
  }
  logger_.Info("tq-service restarted by broker command");
  result.message = "tq-service restarted";
}

}  // namespace tq::agent
