// Disconnect and maximum-duration timers of the current streaming session,
// armed only while the broker delegates them to the agent. A timer that
// fires stops the session through the normal stop procedure, on a task of
// its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/tqservice/session_event.h"

namespace tq::agent {

// The session the timers are about.
struct TimerSnapshot {
  std::string sessionID;
  std::string clientID;
  std::string username;
  std::string display;
  bool operator==(const TimerSnapshot&) const = default;
};

using TimerAction = std::function<void(const std::string& reason, const TimerSnapshot& snap)>;

class SessionTimers {
 public:
  // The timers run on `clock`, which must outlive them.
  explicit SessionTimers(log::Logger logger, TimerAction onFire = nullptr, Clock& clock = Clock::Real());
  // Cancels the timers and waits for fired actions still running.
  ~SessionTimers();
  // The same, ahead of destruction: nothing fires afterwards. Idempotent; must
  // not be called from a timer's action.
  void close();
  SessionTimers(const SessionTimers&) = delete;
  SessionTimers& operator=(const SessionTimers&) = delete;

  // Wiring after construction (the action usually needs the agent).
  void setOnFire(TimerAction onFire);

  void updatePolicies(const nlohmann::ordered_json& policies);
  void onSessionEvent(const tqservice::SessionEvent& ev);
  // Clears everything when the id is empty or names the snapshot's session.
  bool stopFor(const std::string& sessionID);
  void stop();

  // Observers for logs and tests.
  std::chrono::nanoseconds disconnectTimeout() const;
  std::chrono::nanoseconds maxDuration() const;
  bool delegated() const;
  TimerSnapshot snapshot() const;
  bool disconnectArmed() const;
  bool maxDurationArmed() const;
  std::optional<Clock::time_point> maxDeadline() const;

  struct State;  // shared with scheduled callbacks; opaque

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tq::agent
