// The session state: the current session, its generation, the terminal
// report kept until the broker acknowledges it, and the persisted identity.
#include "internal/agent/session_state.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/crypto/crypto.h"

namespace tq::agent {

namespace {

// Indexing this 32-character table with a 5-bit value (0 to 31) yields one output character.
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// 128 random bits as 26 characters of the RFC 4648 base32 alphabet. No
// fallback when the source fails: a constant id would make the broker take
// a later report for one it already stored.
Result<std::string> newReportID(const SessionState::RandomSource& random) {
  // The injected source is used when set, else crypto::RandomBytes. An error from either makes the
  // macro return it at once, so no id is built and the caller keeps its state.
  TQ_ASSIGN_OR_RETURN(std::string bytes, random ? random(16) : crypto::RandomBytes(16));
  // Fewer than 16 bytes would give a shorter id, so it is refused rather than accepted.
  if (bytes.size() != 16) return Fail("random source returned a short read");
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  // Each byte appends 8 bits to buf. While 5 or more are pending, the oldest five become one
  // character. At most 12 bits are ever pending, so the upper bits pushed out of the 32-bit buffer
  // are never read.
  for (unsigned char c : bytes) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // 16 bytes are 128 bits. 25 characters consume 125 bits, and the remaining 3 are shifted left by
  // 2 to form the 26th character, which is why ids are always 26 characters long.
  if (bits > 0) out.push_back(kBase32[(buf << (5 - bits)) & 31]);
  return out;
}

}  // namespace

SessionState::SessionState(const std::string& dataDir, std::optional<log::Logger> logger)
    : logger_((logger ? *logger : log::Default()).With("component", "agent")) {
  // Without a data directory identity_ stays empty, and every persistence step below checks it
  // first and returns early.
  if (!dataDir.empty()) {
    identity_.emplace(dataDir + "/session.json");
    // This runs after identity_ is set because the terminal file's path comes from it.
    loadTerminalReport();
  }
}

// --- Events -------------------------------------------------------------------

void SessionState::setSession(const tqservice::SessionEvent& ev) {
  std::lock_guard lk(sessionMu_);
  // The generation only grows. Probe answers and dropStale compare against it to notice events
  // that landed in between.
  ++sessionGeneration_;
  session_ = ev;
  // The generation is stamped into the stored copy, so an event with identical content still
  // compares unequal in dropStale.
  session_->SnapshotGeneration = sessionGeneration_;
  // A new event always supersedes an unacknowledged terminal report.
  pendingTerminal_.reset();
  (void)persistTerminalReportLocked();
}

std::optional<tqservice::SessionEvent> SessionState::currentSession() const {
  std::lock_guard lk(sessionMu_);
  return session_;
}

void SessionState::clearSessionIf(const std::string& sessionID) {
  std::lock_guard lk(sessionMu_);
  // An empty id clears whatever session is held. A different id leaves the session alone.
  if (session_ && (sessionID.empty() || session_->session_id == sessionID)) session_.reset();
}

uint64_t SessionState::generation() const {
  std::lock_guard lk(sessionMu_);
  return sessionGeneration_;
}

bool SessionState::dropStale(const tqservice::SessionEvent& ev, const std::function<void()>& onDropped) {
  std::lock_guard lk(sessionMu_);
  // A newer event arrived since the check: it wins.
  if (!session_ || !(*session_ == ev)) return false;
  // The id is created before any state changes, so a failure here leaves both the session and the
  // pending report untouched.
  auto reportID = newReportID(random_);
  if (!reportID) {
    // Keep the observation; the next heartbeat checks again.
    logger_.Warn("terminal session report: no report id, observation retained for retry", "error", reportID.error());
    return false;
  }
  broker::SessionInfo t;
  t.ended = true;
  t.report_id = std::move(*reportID);
  t.session_id = ev.session_id;
  t.client_id = ev.client_id;
  t.user = ev.user;
  // The report is made pending first because persistTerminalReportLocked writes whatever is
  // pending. On failure it is rolled back, so memory never holds a report the file lacks.
  pendingTerminal_ = t;
  if (!persistTerminalReportLocked()) {
    // Keep the observation; the next heartbeat checks again.
    pendingTerminal_.reset();
    return false;
  }
  // onDropped runs while the lock is still held and before the session is forgotten. The identity
  // is cleared only after the report is on disk.
  if (onDropped) onDropped();
  session_.reset();
  clearIdentity();
  return true;
}

// --- Heartbeat members ------------------------------------------------------------

std::optional<broker::SessionInfo> SessionState::sessionReport() const {
  std::lock_guard lk(sessionMu_);
  // A live session takes precedence. The pending terminal report is returned only when no session
  // is held, and setSession resets it anyway.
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

std::optional<broker::SessionProbeResult> SessionState::sessionProbeReport() const {
  std::lock_guard lk(sessionMu_);
  // An event after the probe was answered makes the answer stale.
  if (!pendingSessionProbe_ || pendingSessionProbe_->generation != sessionGeneration_) return std::nullopt;
  return pendingSessionProbe_;
}

void SessionState::setSessionProbe(std::optional<broker::SessionProbeResult> result) {
  std::lock_guard lk(sessionMu_);
  pendingSessionProbe_ = std::move(result);
}

void SessionState::ackTerminalReport(const std::string& reportID) {
  std::lock_guard lk(sessionMu_);
  // An empty ack never matches, and a mismatched ack is ignored, so the same report is sent again.
  if (!pendingTerminal_ || reportID.empty() || pendingTerminal_->report_id != reportID) return;
  pendingTerminal_.reset();
  (void)persistTerminalReportLocked();
}

// --- The terminal-report file ----------------------------------------------------

bool SessionState::persistTerminalReportLocked() {
  // With no data directory there is nothing to write, and this counts as success so dropStale can
  // proceed.
  if (!identity_) return true;
  const std::string path = identity_->path() + ".terminal";
  if (pendingTerminal_) {
    // The directory is created 0700. The file is replaced through a .tmp sibling with mode 0600.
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
  // With nothing pending, the file is removed. A file that is already absent counts as success.
  if (auto st = RemoveFile(path); !st && !Is(st.error(), ErrNotExist)) {
    logger_.Warn("terminal session report: clearing persisted ACK failed", "error", st.error());
    return false;
  }
  return true;
}

void SessionState::loadTerminalReport() {
  if (!identity_) return;
  auto text = ReadFile(identity_->path() + ".terminal");
  if (!text) {
    if (!Is(text.error(), ErrNotExist)) {
      logger_.Warn("terminal session report: restore failed", "error", text.error());
    }
    return;
  }
  auto j = ParseJSON(*text);
  // A parse error is wrapped into the decode result so one warning path covers both failures.
  auto t = j ? broker::DecodeSessionInfo(*j) : Result<broker::SessionInfo>(Fail(j.error()));
  if (!t) {
    logger_.Warn("terminal session report: restore failed", "error", t.error());
    return;
  }
  // Records that are incomplete or not ended are dropped without a warning; only unreadable files
  // warn.
  if (!t->ended || t->report_id.empty() || t->session_id.empty()) return;
  // The lock is taken only for the assignment.
  std::lock_guard lk(sessionMu_);
  pendingTerminal_ = *t;
}

// --- Persisted identity ------------------------------------------------------------

std::optional<SessionIdentity> SessionState::loadIdentity() const {
  if (!identity_) return std::nullopt;
  auto r = identity_->Load();
  if (!r) {
    logger_.Warn("session identity: reading persisted snapshot failed", "error", r.error());
    return std::nullopt;
  }
  return *r;
}

void SessionState::persistIdentity(const tqservice::SessionEvent& ev) {
  // Events with an empty session id are never written.
  if (!identity_ || ev.session_id.empty()) return;
  // The new record is derived from the previous snapshot, the event and the current time.
  auto rec = nextIdentity(loadIdentity(), ev, std::chrono::system_clock::now());
  if (auto st = identity_->Save(rec); !st) {
    logger_.Warn("session identity: persisting snapshot failed", "error", st.error());
  }
}

void SessionState::clearIdentity() {
  if (!identity_) return;
  if (auto st = identity_->Clear(); !st)
    logger_.Warn("session identity: clearing snapshot failed", "error", st.error());
}

bool SessionState::persistUsable(const std::optional<SessionIdentity>& rec,
                                 const std::vector<tqservice::LocalSession>& live,
                                 const std::optional<Error>& liveErr) const {
  return agent::persistUsable(rec, live, liveErr, std::chrono::system_clock::now(), logger_);
}

std::optional<PersistedTarget> SessionState::usableTarget(const std::vector<tqservice::LocalSession>& live,
                                                          const std::optional<Error>& liveErr) const {
  auto rec = loadIdentity();
  // rec is dereferenced only after persistUsable has accepted it.
  if (!persistUsable(rec, live, liveErr)) return std::nullopt;
  return PersistedTarget{.sessionID = rec->session_id,
                         .clientID = rec->client_id,
                         .username = rec->username,
                         .display = rec->display,
                         .startedAt = rec->started_at,
                         .connectedAt = rec->connected_at};
}

}  // namespace tq::agent
