/*
 * Decodes a stop payload into a StopCommand through lookup helpers, each of which returns nothing
 * when the payload is not an object, the key is missing or the value has another JSON type. decode
 * then either gives each field its default or keeps it optional, so that absence stays visible
 * where later code needs to see it.
 */
#include "internal/agent/stop_command.h"

namespace tq::agent {

namespace {
// A non-object payload and a missing key both yield null, so every helper below treats the two
// cases the same way.
const StopPayload* member(const StopPayload& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const StopPayload& payload, const char* key) {
  const StopPayload* m = member(payload, key);
  // A wrong type counts as absent. For example, {"session_id": 5} leaves sessionID empty, and the
  // command is then unaddressed.
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<bool> boolMember(const StopPayload& payload, const char* key) {
  const StopPayload* m = member(payload, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// An RFC 3339 time; zero when absent, not a string or unparsable.
SysTime timeMember(const StopPayload& payload, const char* key) {
  auto s = stringMember(payload, key);
  if (!s) return ZeroTime();
  auto t = ParseRFC3339(*s);
  if (!t) return ZeroTime();
  return *t;
}
}  // namespace

StopCommand StopCommand::decode(const StopPayload& payload) {
  StopCommand c;
  // session_id stays optional because addressed() checks whether it is present, not what it holds:
  // "" still addresses a session.
  c.sessionID = stringMember(payload, "session_id");
  c.tqsSessionID = stringMember(payload, "tqs_session_id").value_or("");
  c.tqsClientID = stringMember(payload, "tqs_client_id").value_or("");
  c.username = stringMember(payload, "username").value_or("");
  c.sessionType = stringMember(payload, "session_type").value_or("");
  c.vmScoped = boolMember(payload, "vm_scoped").value_or(false);
  c.strictTarget = boolMember(payload, "strict_target").value_or(false);
  c.escalate = boolMember(payload, "escalate").value_or(false);
  c.preferLocal = boolMember(payload, "prefer_local");
  // The raw text is kept beside the parsed time so that executeStop can warn when not_after is
  // present but unparsable, which leaves notAfter zero.
  c.notAfterText = stringMember(payload, "not_after");
  c.notAfter = timeMember(payload, "not_after");
  c.sessionEndedAt = timeMember(payload, "session_ended_at");
  return c;
}

}  // namespace tq::agent
