/*
 * Converts one session-event JSON line into a SessionEvent and back. Parsing rejects a non-object
 * top level and returns a zero event for JSON null; otherwise it reads the eight wire members.
 * Encoding writes those same eight members as compact JSON. SnapshotGeneration is neither read nor
 * written.
 */
#include "internal/tqservice/session_event.h"

#include "internal/base/json.h"
#include "internal/tqservice/wire.h"

namespace tq::tqservice {

Result<SessionEvent> ParseSessionEvent(std::string_view line) {
  TQ_ASSIGN_OR_RETURN(wire::json j, wire::Parse(line));
  TQ_TRY(wire::ExpectObject(j, "tqservice.SessionEvent"));
  SessionEvent ev;
  if (j.is_null()) return ev;
  TQ_TRY(wire::Int(j, "version", ev.version));
  TQ_TRY(wire::String(j, "action", ev.action));
  TQ_TRY(wire::Bool(j, "connected", ev.connected));
  TQ_TRY(wire::Bool(j, "idle", ev.idle));
  TQ_TRY(wire::String(j, "user", ev.user));
  TQ_TRY(wire::String(j, "display", ev.display));
  TQ_TRY(wire::String(j, "session_id", ev.session_id));
  TQ_TRY(wire::String(j, "client_id", ev.client_id));
  return ev;
}

std::string EncodeSessionEvent(const SessionEvent& ev) {
  wire::json j;
  j["version"] = ev.version;
  j["action"] = ev.action;
  j["connected"] = ev.connected;
  j["idle"] = ev.idle;
  j["user"] = ev.user;
  j["display"] = ev.display;
  j["session_id"] = ev.session_id;
  j["client_id"] = ev.client_id;
  return DumpCompact(j, false);
}

}  // namespace tq::tqservice
