// Puts the session stop and the session timers into an agent: the command
// handler of stop_session/logoff, the timer hooks of the heartbeat and the
// session events, and the agent's session state for the stop procedure.
#pragma once

#include <atomic>
#include <memory>

#include "internal/agent/agent.h"
#include "internal/agent/session_timers.h"
#include "internal/agent/stop_session.h"

namespace tq::agent {

class SessionStopWiring : public std::enable_shared_from_this<SessionStopWiring> {
 public:
  struct Options {
    std::shared_ptr<tqservice::StopService> service;
    std::shared_ptr<const tqservice::LocalProbe> probe;  // null: no local observation
    xorgKillerFunc xorgKiller;                           // killXorgOnDisplay in the program
    stopBudgets budgets;
    std::optional<log::Logger> logger;  // the agent's root logger
    Clock* clock = &Clock::Real();      // the session timers' clock
  };
  static std::shared_ptr<SessionStopWiring> New(Options opts);

  // Before Agent::New: the command handler and the timer hooks.
  void install(Hooks& hooks);
  // After Agent::New: the session state the stop reads and clears. The agent
  // must outlive the wiring's use, see shutdown.
  void bind(Agent* agent);
  // After Run has returned and before the agent goes away: no timer fires
  // any more and a timer stop still running has ended.
  void shutdown();

  SessionStopper& stopper() { return *stopper_; }
  sessionTimers& timers() { return *timers_; }

 private:
  explicit SessionStopWiring(Options opts);
  Options opts_;
  std::atomic<Agent*> agent_{nullptr};
  std::unique_ptr<sessionTimers> timers_;
  std::unique_ptr<SessionStopper> stopper_;
};

}  // namespace tq::agent
