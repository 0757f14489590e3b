// Session observation: the current session from the TQ Service's events,
// checked against what the local probe sees.
#include "internal/agent/agent.h"

#include "internal/base/timefmt.h"

namespace tq::agent {

void Agent::handleSessionEvent(const tqservice::SessionEvent& ev) {
  {
    std::lock_guard lk(sessionMu_);
    ++sessionGeneration_;
    session_ = ev;
    session_->SnapshotGeneration = sessionGeneration_;
    // A new event always supersedes an unacknowledged terminal report.
    pendingTerminal_.reset();
  }
  logger_.Info("session event", "action", ev.action, "session_id", ev.session_id, "client_id", ev.client_id,
               "display", ev.display, "connected", ev.connected, "idle", ev.idle);
  if (hooks_.sessionTimersOnEvent) hooks_.sessionTimersOnEvent(ev);
}

std::optional<tqservice::SessionEvent> Agent::currentSession() const {
  std::lock_guard lk(sessionMu_);
  return session_;
}

void Agent::clearSessionIf(const std::string& sessionID) {
  std::lock_guard lk(sessionMu_);
  if (session_ && (sessionID.empty() || session_->session_id == sessionID)) session_.reset();
}

LocalObservation Agent::observeLocal() {
  if (!hooks_.observeLocal) {
    LocalObservation o;
    o.err = Error("local session probe is not supported on this OS");
    return o;
  }
  return hooks_.observeLocal();
}

void Agent::reconcileSessionLiveness(const LocalObservation& obs) {
  // Without evidence there is no verdict; the drop of stale sessions belongs
  // to the probe-backed liveness check.
  if (obs.err) return;
}

broker::LocalStreams Agent::localStreamsReport(const LocalObservation& obs) const {
  broker::LocalStreams ls;
  ls.observed = !obs.err;
  ls.unreadable = obs.unreadable;
  if (obs.err) {
    ls.error = obs.err->message();
    return ls;
  }
  ls.sessions.emplace();
  for (const auto& s : obs.live) {
    broker::LocalStreamSession e;
    e.session_id = s.SessionID;
    e.username = s.Username;
    e.display = s.Display;
    if (s.StartedAt) e.started_at = *s.StartedAt;
    ls.sessions->push_back(std::move(e));
  }
  return ls;
}

std::optional<broker::SessionInfo> Agent::sessionReport() const {
  std::lock_guard lk(sessionMu_);
  if (session_) {
    broker::SessionInfo si;
    si.session_id = session_->session_id;
    si.client_id = session_->client_id;
    si.user = session_->user;
    si.connected = session_->connected;
    si.idle = session_->idle;
    return si;
  }
  return pendingTerminal_;
}

std::optional<broker::SessionProbeResult> Agent::sessionProbeReport() const {
  std::lock_guard lk(sessionMu_);
  if (!pendingSessionProbe_ || pendingSessionProbe_->generation != sessionGeneration_) return std::nullopt;
  return pendingSessionProbe_;
}

std::optional<broker::SessionProbeResult> Agent::runSessionProbe(
    const std::optional<broker::SessionProbeRequest>& req) {
  if (!req) return std::nullopt;
  broker::SessionProbeResult r;
  {
    std::lock_guard lk(sessionMu_);
    r.generation = sessionGeneration_;
  }
  r.session_id = req->session_id;
  r.version = req->version;
  if (hooks_.observeLocal) {
    auto obs = hooks_.observeLocal();
    uint64_t g1;
    {
      std::lock_guard lk(sessionMu_);
      g1 = sessionGeneration_;
    }
    if (obs.err || g1 != r.generation) return r;
    r.observed = true;
    r.gone = obs.live.empty();
  }
  return r;
}

void Agent::ackTerminalReport(const std::string& reportID) {
  std::lock_guard lk(sessionMu_);
  if (pendingTerminal_ && !reportID.empty() && pendingTerminal_->report_id == reportID) pendingTerminal_.reset();
}

}  // namespace tq::agent
