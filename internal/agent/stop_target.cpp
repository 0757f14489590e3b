/*
 * Resolves which streaming session a stop command targets, and with which client, owner and
 * display. resolveStopTarget gathers the evidence once: the current session event, a process-probe
 * observation and a persisted snapshot that is only accepted if it can be trusted against that
 * observation. chooseSessionID then walks a fixed ladder of sources. An empty id, or a strict
 * command whose hint contradicts a local id, becomes a Refusal. Otherwise fillDetails and
 * chooseClient complete the target from sources that agree with the chosen id.
 */
#include "internal/agent/stop_target.h"

#include "internal/base/enum_names.h"

namespace tq::agent {

std::string_view toString(IdSource s) {
  // The entries follow IdSource's declaration order, six for six enumerators, so a new enumerator
  // needs its name at the same position.
  static constexpr std::array<std::string_view, 6> kNames = {"proc+broker_hint", "event",          "persist", "proc",
                                                             "broker_hint",      "payload_windows"};
  return EnumName(kNames, s);
}

std::string_view toString(DetailSource s) {
  // The first entry is DetailSource::None, which logs as the empty string.
  static constexpr std::array<std::string_view, 5> kNames = {"", "proc", "event", "persist", "broker_hint"};
  return EnumName(kNames, s);
}

std::string_view toString(Refusal r) {
  static constexpr std::array<std::string_view, 3> kNames = {"", "unknown_tqs_session", "identity_moved"};
  return EnumName(kNames, r);
}

namespace {

// What resolution looks at, gathered once.
struct Evidence {
  std::optional<tqservice::SessionEvent> current;
  std::optional<PersistedTarget> persisted;
  // Points into ResolvedTarget::live and is dereferenced unchecked by liveWithID, so it must be
  // set before any helper runs.
  const std::vector<tqservice::LocalSession>* live = nullptr;

  const tqservice::LocalSession* liveWithID(const std::string& id) const {
    // An empty id never matches, even against a live session that reports an empty SessionID.
    if (id.empty()) return nullptr;
    for (const auto& s : *live) {
      if (s.SessionID == id) return &s;
    }
    return nullptr;
  }
  bool eventMatches(const std::string& id) const { return current && current->session_id == id; }
  bool persistMatches(const std::string& id) const { return persisted && persisted->sessionID == id; }
};

// The session id, from the most trusted source that has one.
void chooseSessionID(const Evidence& e, const StopCommand& cmd, StopTarget& t) {
  const std::string& hint = cmd.tqsSessionID;
  const auto& live = *e.live;
  // A strict command puts the broker's hint ahead of the event, but only when the probe sees that
  // session alive; otherwise the ladder continues.
  if (cmd.strict() && !hint.empty() && e.liveWithID(hint)) {
    t.sessionID = hint;
    t.idSource = IdSource::ProcAndHint;
  } else if (e.current && !e.current->session_id.empty()) {
    t.sessionID = e.current->session_id;
    t.idSource = IdSource::Event;
  } else if (e.persisted) {
    t.sessionID = e.persisted->sessionID;
    t.idSource = IdSource::Persist;
  } else if (live.size() == 1 && !live.front().SessionID.empty()) {
    t.sessionID = live.front().SessionID;
    t.idSource = IdSource::Proc;
  } else if (live.size() > 1 && e.liveWithID(hint)) {
    t.sessionID = hint;
    t.idSource = IdSource::ProcAndHint;
  } else if (!hint.empty()) {
    t.sessionID = hint;
    t.idSource = IdSource::BrokerHint;
  } else {
    // This is reached only with an empty hint; an absent payload id leaves sessionID empty, which
    // the caller refuses as unknown_tqs_session.
    t.sessionID = cmd.sessionID.value_or("");
    t.idSource = IdSource::PayloadWindows;
  }
}

// A locally observed id that is not the one the broker named: refused when
// the command insists, else the local one wins.
bool hintContradicted(const StopCommand& cmd, const StopTarget& t, const log::Logger& logger) {
  const std::string& hint = cmd.tqsSessionID;
  // Hint-derived ids cannot disagree with the hint, and PayloadWindows only occurs when the hint
  // is empty.
  const bool local = t.idSource == IdSource::Proc || t.idSource == IdSource::Event || t.idSource == IdSource::Persist;
  if (hint.empty() || hint == t.sessionID || !local) return false;
  if (cmd.strict()) {
    logger.Warn("stop: refusing a command whose named target is not the session observed here", "broker_hint", hint,
                "observed_session_id", t.sessionID, "id_source", toString(t.idSource));
    return true;
  }
  logger.Warn("stop: broker hint disagrees with the local observation, going with the local one", "broker_hint", hint,
              "observed_session_id", t.sessionID, "id_source", toString(t.idSource));
  return false;
}

// Owner, display and times of the chosen id: the process walk first, then the
// event, then the snapshot, then the broker's hint of the owner.
void fillDetails(const Evidence& e, const StopCommand& cmd, StopTarget& t) {
  // The process walk sets display and start time even when they are empty, and later sources may
  // replace them.
  if (const auto* s = e.liveWithID(t.sessionID)) {
    t.username = s->Username;
    t.display = s->Display;
    t.startedAt = s->StartedAt;
    if (!s->Username.empty()) t.userSource = DetailSource::Proc;
  }
  if (e.eventMatches(t.sessionID)) {
    const auto& cur = *e.current;
    // The source is checked before overwriting, so a non-empty event user replaces the process
    // user while userSource stays Proc.
    if (t.username.empty() && !cur.user.empty()) t.userSource = DetailSource::Event;
    if (!cur.user.empty()) t.username = cur.user;
    if (!cur.display.empty()) t.display = cur.display;
  }
  if (e.persistMatches(t.sessionID)) {
    const auto& p = *e.persisted;
    if (t.username.empty() && !p.username.empty()) t.userSource = DetailSource::Persist;
    // The snapshot only fills gaps, except connectedAt, which comes only from it and stays zero
    // when the snapshot names another session.
    if (t.username.empty()) t.username = p.username;
    if (t.display.empty()) t.display = p.display;
    if (IsZero(t.startedAt)) t.startedAt = p.startedAt;
    t.connectedAt = p.connectedAt;
  }
  if (t.username.empty() && !cmd.username.empty()) {
    t.username = cmd.username;
    t.userSource = DetailSource::BrokerHint;
  }
}

// The client id, skipping the ones a retry excludes.
void chooseClient(const Evidence& e, const StopCommand& cmd, const std::set<std::string>& excluded, StopTarget& t) {
  // Excluded ids are clients an earlier attempt gave up on, so a retry falls through to the next
  // source.
  auto usable = [&](const std::string& id) { return !id.empty() && !excluded.contains(id); };
  // The preference is event, then broker hint, then snapshot. No process source exists here, and
  // clientID stays empty when none is usable.
  if (e.eventMatches(t.sessionID) && usable(e.current->client_id)) {
    t.clientID = e.current->client_id;
    t.clientSource = DetailSource::Event;
  } else if (usable(cmd.tqsClientID)) {
    t.clientID = cmd.tqsClientID;
    t.clientSource = DetailSource::BrokerHint;
  } else if (e.persistMatches(t.sessionID) && usable(e.persisted->clientID)) {
    t.clientID = e.persisted->clientID;
    t.clientSource = DetailSource::Persist;
  }
}

}  // namespace

ResolvedTarget resolveStopTarget(const TargetSources& src, const StopCommand& cmd,
                                 const std::set<std::string>& excludedClients, const log::Logger& logger) {
  ResolvedTarget r;
  StopTarget& t = r.target;

  Evidence e;
  if (src.currentSession) e.current = src.currentSession();
  t.sessionType = cmd.sessionType.empty() ? "dummy" : cmd.sessionType;
  // prefer_local=false is only logged; the resolution ladder is unchanged.
  if (cmd.preferLocal && !*cmd.preferLocal) {
    logger.Info("stop: payload asks prefer_local=false; local observation still wins");
  }
  tqservice::LocalObservation obs = tqservice::observeLocalWith(src.probe);
  r.live = obs.live;
  r.liveErr = obs.err;
  r.unreadable = obs.unreadable;
  e.live = &r.live;
  // The identity store judges the snapshot against the same live list and probe error that
  // resolution uses.
  if (src.usableIdentity) e.persisted = src.usableIdentity(r.live, r.liveErr);
  // A snapshot without an id counts as absent, so the Persist branch can never choose an empty id.
  if (e.persisted && e.persisted->sessionID.empty()) e.persisted.reset();

  chooseSessionID(e, cmd, t);
  // On refusal the probe results already stored in r are still returned to the caller.
  if (t.sessionID.empty()) {
    r.refusal = Refusal::UnknownTQSSession;
    return r;
  }
  if (hintContradicted(cmd, t, logger)) {
    r.refusal = Refusal::IdentityMoved;
    return r;
  }
  fillDetails(e, cmd, t);
  chooseClient(e, cmd, excludedClients, t);
  return r;
}

}  // namespace tq::agent
