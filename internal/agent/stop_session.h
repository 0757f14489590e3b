// The session stop procedure behind the stop_session and logoff commands and
// the session timers: one stop at a time, refusal of late or misdirected
// commands, target resolution, the verified stop, one retry with another
// owner, optional escalation, and forgetting a stopped session everywhere.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/proc_probe.h"
#include "internal/agent/session_timers.h"
#include "internal/agent/stop_target.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/tqservice/verified_stop.h"

namespace tq::agent {

// Durations of the procedure; a field of 0 or less takes its default.
struct StopBudgets {
  std::chrono::nanoseconds normal{0};      // verified stop without escalation; 20 s
  std::chrono::nanoseconds escalating{0};  // verified stop when escalation is allowed; 10 s
  std::chrono::nanoseconds grace{0};       // passed to the display killer; 2 s
  std::chrono::nanoseconds observe{0};     // watching after an escalation; 15 s
  std::chrono::nanoseconds poll{0};        // between observations; the verified stop's default
  StopBudgets withDefaults() const;
};

// Ends the desktop server of a display: (signalled process ids, error).
// killXorgOnDisplay is the one the agent installs.
using XorgKillerFunc = std::function<KillResult(const std::string& display, std::chrono::nanoseconds grace)>;

// The members of a command result the stop fills.
struct StopCommandResult {
  std::string status = "success";
  std::string message;
  nlohmann::ordered_json result;  // {"stop_reason", "stop_verified"}
};

struct StopDeps {
  TargetSources sources;
  std::function<void(const std::string& sessionID)> clearSessionIf;
  std::function<void()> clearIdentity;
  // Broker clock minus local clock, and whether it was measured.
  std::function<std::pair<std::chrono::nanoseconds, bool>()> brokerClockOffset;
  std::shared_ptr<tqservice::StopService> service;
  XorgKillerFunc xorgKiller;  // empty: escalation is skipped
  StopBudgets budgets;
  SessionTimers* timers = nullptr;
  std::optional<log::Logger> logger;
};

// Why a target that started (or reconnected) after the command was issued
// must not be stopped; nothing when there is no such evidence.
std::optional<std::string> staleTargetNote(const StopCommand& cmd, std::chrono::nanoseconds offset, bool measured,
                                           const StopTarget& target);

class SessionStopper {
 public:
  explicit SessionStopper(StopDeps deps);

  // stop_session and logoff: fills the prepared result (status "success").
  void handleStopSession(const Context& ctx, StopCommandResult& result, const std::string& commandID,
                         const std::string& commandType, const StopPayload& payload);

  std::pair<tqservice::StopOutcome, std::optional<StopTarget>> executeStop(const Context& ctx, const StopCommand& cmd,
                                                                           const std::string& trigger);

  // The session timers' action, under a context derived from `parent` (the
  // run's), so that shutdown ends a stop still waiting on a stuck server.
  void stopByTimer(const Context& parent, const std::string& reason, const TimerSnapshot& snap);

  // How long a slot is waited for.
  static constexpr std::chrono::seconds kSlotWait{5};

 private:
  bool acquireStopSlot(const Context& ctx, std::chrono::nanoseconds wait);
  tqservice::StopOutcome unresolvedOutcome(const ResolvedTarget& r, const StopCommand& cmd);
  void escalateStop(const Context& ctx, const StopTarget& target, tqservice::StopOutcome& out, const StopBudgets& b,
                    bool ownerObserved);
  void finishStoppedSession(const StopTarget& target);

  StopDeps d_;
  log::Logger logger_;
  std::mutex stopMu_;  // the stop slot: held for a whole stop
};

}  // namespace tq::agent
