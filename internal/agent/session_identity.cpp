/*
 * Serializes SessionIdentity to ordered JSON and back, stores it in a single file that is replaced
 * through a temporary file and a rename, and holds the two pure rules around that record.
 * nextIdentity merges a session event into the previous record, and persistUsable decides whether
 * a loaded record still applies. Every failure is wrapped with the action and the path involved.
 */
#include "internal/agent/session_identity.h"

#include "internal/base/fs.h"

namespace tq::agent {

namespace {

// A record whose observed_at is older than this is ignored by persistUsable.
constexpr auto kIdentityMaxAge = std::chrono::hours(12);

}  // namespace

// OrderedJson keeps insertion order, so keys are written in exactly this order; a zero time is
// still written as a timestamp.
OrderedJson ToJSON(const SessionIdentity& r) {
  OrderedJson j;
  j["session_id"] = r.session_id;
  j["client_id"] = r.client_id;
  j["username"] = r.username;
  j["display"] = r.display;
  j["connected"] = r.connected;
  j["started_at"] = FormatRFC3339Nano(r.started_at);
  j["observed_at"] = FormatRFC3339Nano(r.observed_at);
  j["connected_at"] = FormatRFC3339Nano(r.connected_at);
  return j;
}

Result<SessionIdentity> decodeSessionIdentity(std::string_view text) {
  TQ_ASSIGN_OR_RETURN(OrderedJson j, ParseJSON(text));
  SessionIdentity r;
  JsonReader rd(j, "agent.SessionIdentity");
  rd.String("session_id", r.session_id)
      .String("client_id", r.client_id)
      .String("username", r.username)
      .String("display", r.display)
      .Bool("connected", r.connected)
      .Time("started_at", r.started_at)
      .Time("observed_at", r.observed_at)
      .Time("connected_at", r.connected_at);
  TQ_TRY(rd.status());
  return r;
}

Result<std::optional<SessionIdentity>> IdentityStore::Load() const {
  auto text = ReadFile(path_);
  if (!text) {
    // A missing file is reported as no record, not as an error.
    if (Is(text.error(), ErrNotExist)) return std::optional<SessionIdentity>();
    return Fail(Wrap(text.error(), "reading " + path_));
  }
  auto rec = decodeSessionIdentity(*text);
  if (!rec) return Fail(Wrap(rec.error(), "parsing " + path_));
  // A record that parses but has no session id is also treated as absent.
  if (rec->session_id.empty()) return std::optional<SessionIdentity>();
  return std::optional<SessionIdentity>(std::move(*rec));
}

Status IdentityStore::Save(const SessionIdentity& r) const {
  // Owner-only permissions, and the temporary file sits beside the target so that the rename stays
  // within one directory.
  ReplaceOptions opts{.perm = 0600, .temp = path_ + ".tmp"};
  // Each step gets its own verb with the temporary path, including the rename; an unlisted step
  // passes the error through unchanged.
  opts.wrap = [](FileStep step, const Error& err, const std::string& tmp) {
    switch (step) {
      case FileStep::kOpen:
        return Wrap(err, "creating " + tmp);
      case FileStep::kWrite:
        return Wrap(err, "writing " + tmp);
      case FileStep::kSync:
        return Wrap(err, "syncing " + tmp);
      case FileStep::kClose:
        return Wrap(err, "closing " + tmp);
      case FileStep::kRename:
        return Wrap(err, "renaming " + tmp);
      default:
        return err;
    }
  };
  return ReplaceFile(path_, DumpIndent(ToJSON(r), "  "), opts);
}

Status IdentityStore::Clear() const {
  if (auto st = RemoveFile(path_); !st && !Is(st.error(), ErrNotExist)) {
    return Fail(Wrap(st.error(), "removing " + path_));
  }
  return Ok();
}

SessionIdentity nextIdentity(const std::optional<SessionIdentity>& old, const tqservice::SessionEvent& ev,
                             SysTime now) {
  // Merging applies only when the old record has exactly this session id; any other id starts a
  // new record.
  const bool same = old && old->session_id == ev.session_id;
  SessionIdentity r;
  r.session_id = ev.session_id;
  r.client_id = ev.client_id;
  r.username = ev.user;
  r.display = ev.display;
  r.connected = ev.connected;
  // Example: first seen at 100, later events keep 100; a new id, or an old zero start time, takes
  // now.
  r.started_at = same && !IsZero(old->started_at) ? old->started_at : now;
  r.connected_at = same ? old->connected_at : ZeroTime();
  // Example: connected at 200, connected again at 300 keeps 200, a disconnect at 400 keeps 200, a
  // reconnect at 500 moves it to 500.
  if (ev.connected && (!same || !old->connected)) r.connected_at = now;
  r.observed_at = now;
  if (same) {
    // An event that leaves a member empty does not erase what we knew.
    if (r.client_id.empty()) r.client_id = old->client_id;
    if (r.username.empty()) r.username = old->username;
    if (r.display.empty()) r.display = old->display;
  }
  return r;
}

bool persistUsable(const std::optional<SessionIdentity>& rec, const std::vector<tqservice::LocalSession>& live,
                   const std::optional<Error>& liveErr, SysTime now, const log::Logger& logger) {
  if (!rec || rec->session_id.empty()) return false;
  // A zero observed_at skips the age check.
  if (!IsZero(rec->observed_at) && now - rec->observed_at > kIdentityMaxAge) {
    logger.Info("session identity: persisted snapshot is too old, ignoring", "session_id", rec->session_id,
                "observed_at", rec->observed_at);
    return false;
  }
  // A failed scan contradicts nothing.
  if (liveErr) return true;
  for (const auto& s : live) {
    if (s.SessionID == rec->session_id) return true;
  }
  logger.Info("session identity: persisted session is not alive in /proc, ignoring", "session_id", rec->session_id);
  return false;
}

}  // namespace tq::agent
