// The payload of stop_session and logoff (and of a session timer's stop),
// decoded once. A member of the wrong JSON type counts as absent, as does
// everything in a payload that is not an object.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"

namespace tq::agent {

using StopPayload = nlohmann::ordered_json;

struct StopCommand {
  // session_id: the broker's own session id. Present (even empty) means the
  // command addresses a session.
  std::optional<std::string> sessionID;
  std::string tqsSessionID;  // tqs_session_id: the broker's hint of the service's id
  std::string tqsClientID;   // tqs_client_id
  std::string username;      // username: the broker's hint of the owner
  std::string sessionType;   // session_type as given; resolution defaults it
  bool vmScoped = false;     // vm_scoped: whatever streams on this VM
  bool strictTarget = false;
  bool escalate = false;
  std::optional<bool> preferLocal;
  // not_after: the text as given, and its time (zero when unparsable).
  std::optional<std::string> notAfterText;
  SysTime notAfter = ZeroTime();
  SysTime sessionEndedAt = ZeroTime();  // session_ended_at; zero when absent or unparsable

  static StopCommand decode(const StopPayload& payload);
  // A stop must name a session or the whole VM.
  bool addressed() const { return sessionID.has_value() || vmScoped; }
  // Only the observed target named by the hint may be stopped.
  bool strict() const { return strictTarget || vmScoped; }
};

}  // namespace tq::agent
