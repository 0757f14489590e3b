#include "internal/agent/stop_target.h"

namespace tq::agent {

std::optional<std::string> payloadString(const StopPayload& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> payloadBool(const StopPayload& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool payloadTrue(const StopPayload& payload, const char* key) { return payloadBool(payload, key).value_or(false); }

resolvedTarget resolveStopTarget(const TargetSources& src, const StopPayload& payload,
                                 const std::set<std::string>& excludedClients, const log::Logger& logger) {
  resolvedTarget r;
  stopTarget& t = r.target;

  std::optional<tqservice::SessionEvent> current;
  if (src.currentSession) current = src.currentSession();
  t.sessionType = payloadString(payload, "session_type").value_or("");
  if (t.sessionType.empty()) t.sessionType = "dummy";

  if (auto preferLocal = payloadBool(payload, "prefer_local"); preferLocal && !*preferLocal) {
    logger.Info("stop: payload asks prefer_local=false; local observation still wins");
  }

  tqservice::LocalObservation obs = tqservice::observeLocalWith(src.probe);
  r.live = obs.live;
  r.liveErr = obs.err;
  r.unreadable = obs.unreadable;

  std::optional<persistedTarget> persisted;
  if (src.usableIdentity) persisted = src.usableIdentity(obs.live, obs.err);
  if (persisted && persisted->sessionID.empty()) persisted.reset();

  const std::string hint = payloadString(payload, "tqs_session_id").value_or("");
  const bool strict = payloadTrue(payload, "strict_target") || payloadTrue(payload, "vm_scoped");

  auto liveWithID = [&](const std::string& id) -> const tqservice::LocalSession* {
    if (id.empty()) return nullptr;
    for (const auto& s : obs.live) {
      if (s.SessionID == id) return &s;
    }
    return nullptr;
  };

  if (strict && !hint.empty() && liveWithID(hint)) {
    t.sessionID = hint;
    t.idSource = "proc+broker_hint";
  } else if (current && !current->session_id.empty()) {
    t.sessionID = current->session_id;
    t.idSource = "event";
  } else if (persisted) {
    t.sessionID = persisted->sessionID;
    t.idSource = "persist";
  } else if (obs.live.size() == 1 && !obs.live.front().SessionID.empty()) {
    t.sessionID = obs.live.front().SessionID;
    t.idSource = "proc";
  } else if (obs.live.size() > 1 && liveWithID(hint)) {
    t.sessionID = hint;
    t.idSource = "proc+broker_hint";
  } else if (!hint.empty()) {
    t.sessionID = hint;
    t.idSource = "broker_hint";
  } else {
    t.sessionID = payloadString(payload, "session_id").value_or("");
    t.idSource = "payload_windows";
  }

  if (t.sessionID.empty()) {
    r.refusal = "unknown_tqs_session";
    return r;
  }

  if (!hint.empty() && hint != t.sessionID &&
      (t.idSource == "proc" || t.idSource == "event" || t.idSource == "persist")) {
    if (strict) {
      logger.Warn("stop: refusing a command whose named target is not the session observed here", "broker_hint", hint,
                  "observed_session_id", t.sessionID, "id_source", t.idSource);
      r.refusal = "identity_moved";
      return r;
    }
    logger.Warn("stop: broker hint disagrees with the local observation, going with the local one", "broker_hint", hint,
                "observed_session_id", t.sessionID, "id_source", t.idSource);
  }

  if (const auto* s = liveWithID(t.sessionID)) {
    t.username = s->Username;
    t.display = s->Display;
    t.startedAt = s->StartedAt;
    if (!s->Username.empty()) t.userSource = "proc";
  }
  const bool eventMatches = current && current->session_id == t.sessionID;
  if (eventMatches) {
    if (t.username.empty() && !current->user.empty()) t.userSource = "event";
    if (!current->user.empty()) t.username = current->user;
    if (!current->display.empty()) t.display = current->display;
  }
  const bool persistMatches = persisted && persisted->sessionID == t.sessionID;
  if (persistMatches) {
    if (t.username.empty() && !persisted->username.empty()) t.userSource = "persist";
    if (t.username.empty()) t.username = persisted->username;
    if (t.display.empty()) t.display = persisted->display;
    if (IsZero(t.startedAt)) t.startedAt = persisted->startedAt;
    t.connectedAt = persisted->connectedAt;
  }
  if (t.username.empty()) {
    if (auto u = payloadString(payload, "username"); u && !u->empty()) {
      t.username = *u;
      t.userSource = "broker_hint";
    }
  }

  auto usable = [&](const std::string& id) { return !id.empty() && !excludedClients.contains(id); };
  const std::string hintClient = payloadString(payload, "tqs_client_id").value_or("");
  if (eventMatches && usable(current->client_id)) {
    t.clientID = current->client_id;
    t.clientSource = "event";
  } else if (usable(hintClient)) {
    t.clientID = hintClient;
    t.clientSource = "broker_hint";
  } else if (persistMatches && usable(persisted->clientID)) {
    t.clientID = persisted->clientID;
    t.clientSource = "persist";
  }
  return r;
}

}  // namespace tq::agent
