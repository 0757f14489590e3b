// Which streaming session a stop addresses: the broker names it in its own
// terms, the streaming service needs the ids it knows. Local observation
// wins over the broker's hints unless the command insists.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/tqservice/local_probe.h"
#include "internal/tqservice/session_event.h"

namespace tq::agent {

using StopPayload = nlohmann::ordered_json;

struct stopTarget {
  std::string sessionID;  // logged as tqs_session_id
  std::string clientID;
  std::string username;
  std::string display;
  std::string sessionType;   // payload's session_type, or "dummy"
  std::string idSource;      // proc+broker_hint, event, persist, proc, broker_hint, payload_windows
  std::string clientSource;  // event, broker_hint, persist; empty when none
  std::string userSource;    // proc, event, persist, broker_hint; empty when none
  SysTime startedAt = ZeroTime();
  SysTime connectedAt = ZeroTime();
};

// The fields of the persisted session snapshot that a stop uses.
struct persistedTarget {
  std::string sessionID;
  std::string clientID;
  std::string username;
  std::string display;
  SysTime startedAt = ZeroTime();
  SysTime connectedAt = ZeroTime();
};

// What resolution reads from the agent.
struct TargetSources {
  // A copy of the current session observation.
  std::function<std::optional<tqservice::SessionEvent>()> currentSession;
  // The persisted snapshot when it may be trusted for this observation
  // (loaded and checked by the session-identity store).
  std::function<std::optional<persistedTarget>(const std::vector<tqservice::LocalSession>&,
                                               const std::optional<Error>&)>
      usableIdentity;
  // The agent's probe; null when none is wired.
  const tqservice::LocalProbe* probe = nullptr;
};

struct resolvedTarget {
  std::string refusal;  // empty, unknown_tqs_session or identity_moved
  stopTarget target;
  std::vector<tqservice::LocalSession> live;
  std::optional<Error> liveErr;
  int64_t unreadable = 0;
};

resolvedTarget resolveStopTarget(const TargetSources& src, const StopPayload& payload,
                                 const std::set<std::string>& excludedClients, const log::Logger& logger);

// Payload members of a given JSON type; a member of another type counts as
// absent.
std::optional<std::string> payloadString(const StopPayload& payload, const char* key);
bool payloadTrue(const StopPayload& payload, const char* key);
std::optional<bool> payloadBool(const StopPayload& payload, const char* key);

}  // namespace tq::agent
