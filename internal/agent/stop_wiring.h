// The session stop as the agent uses it: the stop procedure of
// stop_session/logoff and the session timers, both built on the shared
// session state. Build the session state first, then this, then the agent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "internal/agent/ports/session_stop.h"
#include "internal/agent/session_state.h"
#include "internal/agent/session_timers.h"
#include "internal/agent/stop_session.h"

namespace tq::agent {

class SessionStopService final : public SessionStop {
 public:
  struct Options {
    std::shared_ptr<SessionState> session;
    std::shared_ptr<tqservice::StopService> service;
    std::shared_ptr<const tqservice::LocalProbe> probe;  // null: no local observation
    // Broker clock minus local clock, and whether it was measured; empty:
    // not measured.
    std::function<std::pair<std::chrono::nanoseconds, bool>()> brokerClockOffset;
    XorgKillerFunc xorgKiller;  // killXorgOnDisplay in the program
    StopBudgets budgets;
    std::optional<log::Logger> logger;  // the agent's root logger
    Clock* clock = &Clock::Real();      // the session timers' clock
  };
  explicit SessionStopService(Options opts);
  // No timer fires any more and a timer stop still running has ended.
  ~SessionStopService() override;

  void stopSession(const Context& ctx, broker::CommandResult& result, const broker::AgentCommand& cmd) override;
  void updatePolicies(const JsonMap& policies) override;
  void onSessionEvent(const tqservice::SessionEvent& ev) override;
  void sessionDropped(const std::string& sessionID) override;
  void stopTimers() override;

  SessionStopper& stopper() { return *stopper_; }
  SessionTimers& timers() { return *timers_; }

 private:
  Options opts_;
  // Timer stops run under it; stopTimers (the agent's shutdown) ends it.
  std::pair<Context, CancelFunc> run_ = WithCancel(Context::Background());
  std::unique_ptr<SessionTimers> timers_;
  std::unique_ptr<SessionStopper> stopper_;
};

}  // namespace tq::agent
