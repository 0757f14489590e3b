// Which streaming session a stop addresses: the broker names it in its own
// terms, the streaming service needs the ids it knows. Local observation
// wins over the broker's hints unless the command insists.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/stop_command.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/tqservice/local_probe.h"
#include "internal/tqservice/session_event.h"

namespace tq::agent {

// Where the session id of a target came from, in order of preference.
enum class IdSource {
  ProcAndHint,     // the broker's hint, seen alive locally
  Event,           // the current session event
  Persist,         // the persisted snapshot
  Proc,            // the only session seen locally
  BrokerHint,      // the broker's hint, unconfirmed
  PayloadWindows,  // the broker's own session id
};
// Where the client id or owner of a target came from.
enum class DetailSource { None, Proc, Event, Persist, BrokerHint };

// The texts in logs and evidence: proc+broker_hint, event, persist, proc,
// broker_hint, payload_windows; and "" for DetailSource::None.
std::string_view toString(IdSource s);
std::string_view toString(DetailSource s);

struct StopTarget {
  std::string sessionID;  // logged as tqs_session_id
  std::string clientID;
  std::string username;
  std::string display;
  std::string sessionType;  // payload's session_type, or "dummy"
  IdSource idSource = IdSource::PayloadWindows;
  DetailSource clientSource = DetailSource::None;  // never Proc
  DetailSource userSource = DetailSource::None;
  SysTime startedAt = ZeroTime();
  SysTime connectedAt = ZeroTime();
};

// The fields of the persisted session snapshot that a stop uses.
struct PersistedTarget {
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
  std::function<std::optional<PersistedTarget>(const std::vector<tqservice::LocalSession>&,
                                               const std::optional<Error>&)>
      usableIdentity;
  // The agent's probe; null when none is wired.
  const tqservice::LocalProbe* probe = nullptr;
};

// Why resolution gave no target to stop; the texts are stop reasons.
enum class Refusal {
  None,
  UnknownTQSSession,  // unknown_tqs_session
  IdentityMoved,      // identity_moved
};
std::string_view toString(Refusal r);

struct ResolvedTarget {
  Refusal refusal = Refusal::None;
  StopTarget target;
  std::vector<tqservice::LocalSession> live;
  std::optional<Error> liveErr;
  int64_t unreadable = 0;
};

ResolvedTarget resolveStopTarget(const TargetSources& src, const StopCommand& cmd,
                                 const std::set<std::string>& excludedClients, const log::Logger& logger);

}  // namespace tq::agent
