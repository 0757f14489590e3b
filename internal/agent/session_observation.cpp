// Session observation: the current session from the TQ Service's events,
// checked against what the local probe sees; stale sessions are dropped and
// their end reported until the broker acknowledges it.
#include "internal/agent/agent.h"

namespace tq::agent {

// --- Events -------------------------------------------------------------------

void Agent::handleSessionEvent(const tqservice::SessionEvent& ev) {
  session_->setSession(ev);
  // A server may have started or ended: the next beat walks the table.
  localObserver_.invalidate();
  // A peer repeating the same event must not flood the log at info.
  std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", ev.action, ev.session_id, ev.client_id, ev.display,
                                ev.connected, ev.idle);
  const log::Level level = key == lastEventLogged_ ? log::Level::Debug : log::Level::Info;
  lastEventLogged_ = std::move(key);
  logger_.Log(level, "session event", "action", ev.action, "session_id", ev.session_id, "client_id", ev.client_id,
              "display", ev.display, "connected", ev.connected, "idle", ev.idle);
  if (!ev.session_id.empty()) session_->persistIdentity(ev);
  sessionStop_->onSessionEvent(ev);
}

// --- Local observation ----------------------------------------------------------

LocalObservation Agent::observeLocal() {
  auto cur = session_->currentSession();
  return localObserver_.observe(probe_.get(), cur ? cur->session_id : std::string());
}

void Agent::reconcileSessionLiveness(const LocalObservation& obs) {
  auto cur = session_->currentSession();
  // Without evidence there is no verdict.
  if (!cur || cur->session_id.empty() || obs.err) return;

  bool anyID = false;
  bool found = false;
  for (const auto& s : obs.live) {
    if (!s.SessionID.empty()) anyID = true;
    if (s.SessionID == cur->session_id) found = true;
  }
  const bool idsUsable = obs.unreadable == 0 && (obs.live.empty() || anyID);
  if (idsUsable) {
    if (!found) dropStaleSession(*cur, "the session id is not among the observed ones", obs.live.size());
    return;
  }
  if (obs.unreadable > 0) {
    logger_.Debug("session liveness: the walk could not inspect every candidate, falling back to the desktop observer",
                  "session_id", cur->session_id, "unreadable", obs.unreadable, "live_sessions", obs.live.size());
  }
  auto [gone, reason] = ownerDesktopGone(*cur);
  if (gone) dropStaleSession(*cur, reason, obs.live.size());
}

std::pair<bool, std::string> Agent::ownerDesktopGone(const tqservice::SessionEvent& ev) {
  if (!probe_) return {false, ""};
  if (!ev.user.empty()) {
    auto disp = probe_->XorgDisplayForUser(ev.user);
    if (!disp) {
      logger_.Debug("session liveness: the desktop observer is unavailable, keeping the observation", "session_id",
                    ev.session_id, "username", ev.user, "error", disp.error());
      return {false, ""};
    }
    if (disp->empty()) return {true, "the session owner has no desktop left on this VM"};
    return {false, ""};
  }
  auto any = probe_->AnySessionDesktop();
  if (!any) {
    logger_.Debug("session liveness: the desktop observer is unavailable, keeping the observation", "session_id",
                  ev.session_id, "error", any.error());
    return {false, ""};
  }
  if (any->display.empty()) return {true, "no session desktop is left on this VM"};
  logger_.Debug("session liveness: a session desktop is still alive, keeping the observation", "session_id",
                ev.session_id, "display", any->display, "owner", any->owner);
  return {false, ""};
}

void Agent::dropStaleSession(const tqservice::SessionEvent& ev, const std::string& reason, size_t liveCount) {
  (void)session_->dropStale(ev, [&] {
    logger_.Info("session is no longer alive on this VM, dropping stale observation", "session_id", ev.session_id,
                 "reason", reason, "live_sessions", liveCount);
    // The session-timer lock is taken after the session lock, never before.
    sessionStop_->sessionDropped(ev.session_id);
  });
}

// --- Heartbeat members ------------------------------------------------------------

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
    // Whole seconds on the wire.
    if (!IsZero(s.StartedAt)) e.started_at = std::chrono::floor<std::chrono::seconds>(s.StartedAt);
    ls.sessions->push_back(std::move(e));
  }
  return ls;
}

std::optional<broker::SessionProbeResult> Agent::runSessionProbe(
    const std::optional<broker::SessionProbeRequest>& req) {
  if (!req) return std::nullopt;
  broker::SessionProbeResult r;
  r.generation = session_->generation();
  r.session_id = req->session_id;
  r.version = req->version;
  if (probe_ && probe_->Supported()) {
    auto scan = tqservice::liveScan(probe_.get());
    if (!scan || session_->generation() != r.generation) return r;
    // A server we could not inspect may be the one asked about: an empty
    // list then proves nothing, so the answer stays unobserved.
    if (scan->Sessions.empty() && scan->Unreadable > 0) return r;
    r.observed = true;
    // A statement about the whole VM: nothing streams here any more.
    r.gone = scan->Sessions.empty();
  }
  return r;
}

}  // namespace tq::agent
