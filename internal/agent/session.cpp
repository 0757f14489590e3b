// Session observation: the current session from the TQ Service's events,
// checked against what the local probe sees; stale sessions are dropped and
// their end reported until the broker acknowledges it.
#include "internal/agent/agent.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/crypto/crypto.h"

namespace tq::agent {

namespace {

// Each output character indexes this table with a 5-bit group.
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// 128 random bits as 26 characters of the RFC 4648 base32 alphabet.
std::string newReportID() {
  // If randomness is unavailable, sixteen zero bytes are encoded instead of failing.
  auto raw = crypto::RandomBytes(16);
  std::string bytes = raw ? *raw : std::string(16, '\0');
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  // Each byte adds 8 bits and every full 5-bit group is taken from the top. 128 bits give 25
  // characters and 3 bits left over.
  for (unsigned char c : bytes) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The leftover bits are padded with zeros on the right to form the 26th character.
  if (bits > 0) out.push_back(kBase32[(buf << (5 - bits)) & 31]);
  return out;
}

}  // namespace

// --- Events -------------------------------------------------------------------

void Agent::handleSessionEvent(const tqservice::SessionEvent& ev) {
  setSession(ev);
  logger_.Info("session event", "action", ev.action, "session_id", ev.session_id, "client_id", ev.client_id, "display",
               ev.display, "connected", ev.connected, "idle", ev.idle);
  if (!ev.session_id.empty()) persistIdentity(ev);
  if (hooks_.sessionTimersOnEvent) hooks_.sessionTimersOnEvent(ev);
}

void Agent::setSession(const tqservice::SessionEvent& ev) {
  std::lock_guard lk(sessionMu_);
  // The generation rises on every event; the probe report paths compare it to detect an event that
  // came in between.
  ++sessionGeneration_;
  session_ = ev;
  session_->SnapshotGeneration = sessionGeneration_;
  // A new event always supersedes an unacknowledged terminal report.
  pendingTerminal_.reset();
  (void)persistTerminalReportLocked();
}

std::optional<tqservice::SessionEvent> Agent::currentSession() const {
  std::lock_guard lk(sessionMu_);
  return session_;
}

void Agent::clearSessionIf(const std::string& sessionID) {
  std::lock_guard lk(sessionMu_);
  // An empty id clears whatever session is held.
  if (session_ && (sessionID.empty() || session_->session_id == sessionID)) session_.reset();
}

// --- Local observation ----------------------------------------------------------

LocalObservation Agent::observeLocal() { return tqservice::observeLocalWith(probe_.get()); }

void Agent::reconcileSessionLiveness(const LocalObservation& obs) {
  // There is no verdict without a current session that has an id and an observation that
  // succeeded.
  auto cur = currentSession();
  // Without evidence there is no verdict.
  if (!cur || cur->session_id.empty() || obs.err) return;

  bool anyID = false;
  bool found = false;
  for (const auto& s : obs.live) {
    if (!s.SessionID.empty()) anyID = true;
    if (s.SessionID == cur->session_id) found = true;
  }
  // Ids are trusted only if every candidate was read and either nothing is live or some process
  // carried an id. For example, two live servers with empty ids fall through to the desktop check.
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

// Reports gone only on positive evidence: the named user has no desktop, or, with no user, no
// desktop exists at all. Any probe error keeps the session.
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
  {
    std::lock_guard lk(sessionMu_);
    // A newer event arrived since the check: it wins.
    if (!session_ || !(*session_ == ev)) return;
    // The comparison above covers the whole event, including SnapshotGeneration, so any later
    // setSession turns this drop into a no-op.
    broker::SessionInfo t;
    t.ended = true;
    t.report_id = newReportID();
    t.session_id = ev.session_id;
    t.client_id = ev.client_id;
    t.user = ev.user;
    pendingTerminal_ = t;
    // The report is saved before the session is dropped, so a restart can still send it; if saving
    // fails, nothing changes.
    if (!persistTerminalReportLocked()) {
      // Keep the observation; the next heartbeat checks again.
      pendingTerminal_.reset();
      return;
    }
    logger_.Info("session is no longer alive on this VM, dropping stale observation", "session_id", ev.session_id,
                 "reason", reason, "live_sessions", liveCount);
    session_.reset();
    // The session-timer lock is taken after the session lock, never before.
    if (hooks_.stopSessionTimersFor) hooks_.stopSessionTimersFor(ev.session_id);
    clearIdentity();
  }
}

// --- Heartbeat members ------------------------------------------------------------

broker::LocalStreams Agent::localStreamsReport(const LocalObservation& obs) const {
  broker::LocalStreams ls;
  // On error, sessions stays unset rather than empty, so the broker can tell a failed look from
  // one that found nothing.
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
    // An unknown (zero) start time is left out of the report.
    if (!IsZero(s.StartedAt)) e.started_at = s.StartedAt;
    ls.sessions->push_back(std::move(e));
  }
  return ls;
}

// A live session takes precedence; otherwise the pending terminal report is sent until
// ackTerminalReport clears it.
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
  // Compares the generation stored in the answer with the current one.
  std::lock_guard lk(sessionMu_);
  // An event after the probe was answered makes the answer stale.
  if (!pendingSessionProbe_ || pendingSessionProbe_->generation != sessionGeneration_) return std::nullopt;
  return pendingSessionProbe_;
}

std::optional<broker::SessionProbeResult> Agent::runSessionProbe(
    const std::optional<broker::SessionProbeRequest>& req) {
  if (!req) return std::nullopt;
  broker::SessionProbeResult r;
  {
    std::lock_guard lk(sessionMu_);
    // The generation is read before the probe and again after; if they differ, the result goes
    // back with observed left unset.
    r.generation = sessionGeneration_;
  }
  r.session_id = req->session_id;
  r.version = req->version;
  if (probe_ && probe_->Supported()) {
    auto live = probe_->LiveSessions();
    uint64_t g1;
    {
      std::lock_guard lk(sessionMu_);
      g1 = sessionGeneration_;
    }
    if (!live || g1 != r.generation) return r;
    r.observed = true;
    // A statement about the whole VM: nothing streams here any more.
    r.gone = live->empty();
  }
  return r;
}

void Agent::ackTerminalReport(const std::string& reportID) {
  std::lock_guard lk(sessionMu_);
  // Only a non-empty id that matches the pending report clears it.
  if (!pendingTerminal_ || reportID.empty() || pendingTerminal_->report_id != reportID) return;
  pendingTerminal_.reset();
  (void)persistTerminalReportLocked();
}

// --- The terminal-report file ----------------------------------------------------

bool Agent::persistTerminalReportLocked() {
  // With no identity store nothing is kept on disk, and success is reported so callers go on.
  if (!identity_) return true;
  // Kept beside the identity file with a .terminal suffix.
  const std::string path = identity_->path() + ".terminal";
  if (pendingTerminal_) {
    // Creates the directory with 0700, then writes the file with 0600 through a .tmp file.
    auto st = MkdirAll(Dirname(path), 0700);
    if (st) {
      st = ReplaceFile(path, DumpCompact(broker::ToJSON(*pendingTerminal_)),
                       ReplaceOptions{.perm = 0600, .temp = path + ".tmp"});
    }
    if (!st) {
      logger_.Warn("terminal session report: persistence failed, observation retained for retry", "error", st.error());
      return false;
    }
    return true;
  }
  // A file that is already absent counts as cleared.
  if (auto st = RemoveFile(path); !st && !Is(st.error(), ErrNotExist)) {
    logger_.Warn("terminal session report: clearing persisted ACK failed", "error", st.error());
    return false;
  }
  return true;
}

void Agent::loadTerminalReport() {
  if (!identity_) return;
  auto text = ReadFile(identity_->path() + ".terminal");
  if (!text) {
    if (!Is(text.error(), ErrNotExist)) {
      logger_.Warn("terminal session report: restore failed", "error", text.error());
    }
    return;
  }
  auto j = ParseJSON(*text);
  // Parse and decode errors go into one Result, so a single warning covers both.
  auto t = j ? broker::DecodeSessionInfo(*j) : Result<broker::SessionInfo>(Fail(j.error()));
  if (!t) {
    logger_.Warn("terminal session report: restore failed", "error", t.error());
    return;
  }
  // Records that are not ended, or that lack a report id or a session id, are ignored without a
  // warning.
  if (!t->ended || t->report_id.empty() || t->session_id.empty()) return;
  std::lock_guard lk(sessionMu_);
  pendingTerminal_ = *t;
}

// --- Persisted identity ------------------------------------------------------------

std::optional<sessionIdentity> Agent::loadIdentity() const {
  if (!identity_) return std::nullopt;
  auto r = identity_->Load();
  if (!r) {
    logger_.Warn("session identity: reading persisted snapshot failed", "error", r.error());
    return std::nullopt;
  }
  return *r;
}

void Agent::persistIdentity(const tqservice::SessionEvent& ev) {
  if (!identity_ || ev.session_id.empty()) return;
  // The new record is built from the previous one, the event and the current wall-clock time.
  auto rec = nextIdentity(loadIdentity(), ev, std::chrono::system_clock::now());
  if (auto st = identity_->Save(rec); !st) {
    logger_.Warn("session identity: persisting snapshot failed", "error", st.error());
  }
}

void Agent::clearIdentity() {
  if (!identity_) return;
  if (auto st = identity_->Clear(); !st)
    logger_.Warn("session identity: clearing snapshot failed", "error", st.error());
}

bool Agent::persistUsable(const std::optional<sessionIdentity>& rec, const std::vector<LocalSession>& live,
                          const std::optional<Error>& liveErr) const {
  // Passes the current wall-clock time and this agent's logger to the free function.
  return agent::persistUsable(rec, live, liveErr, std::chrono::system_clock::now(), logger_);
}

}  // namespace tq::agent
