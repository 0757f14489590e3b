// The session stop behind stop_session/logoff and the session timers fed by
// the heartbeat and the session events.
#pragma once

#include <string>

#include <fmt/format.h>

#include "internal/agent/policies.h"
#include "internal/base/context.h"
#include "internal/broker/types.h"
#include "internal/tqservice/session_event.h"

namespace tq::agent {

class SessionStop {
 public:
  virtual ~SessionStop() = default;
  // Fills the prepared result (status "success") of a permitted command.
  virtual void stopSession(const Context& ctx, broker::CommandResult& result, const broker::AgentCommand& cmd) = 0;
  // The broker's session policy (timer delegation and limits).
  virtual void updatePolicies(const JsonMap& policies) = 0;
  virtual void onSessionEvent(const tqservice::SessionEvent& ev) = 0;
  // A stale session was dropped: its timers go. Called under the session
  // lock, so it must not take it.
  virtual void sessionDropped(const std::string& sessionID) = 0;
  // The run is over: no timer fires any more.
  virtual void stopTimers() = 0;
};

// No stop procedure on this agent: commands fail, timers do not exist.
class NoSessionStop final : public SessionStop {
 public:
  void stopSession(const Context&, broker::CommandResult& result, const broker::AgentCommand& cmd) override {
    result.status = "error";
    result.message = fmt::format("{}: session stop is not available on this agent", cmd.type);
  }
  void updatePolicies(const JsonMap&) override {}
  void onSessionEvent(const tqservice::SessionEvent&) override {}
  void sessionDropped(const std::string&) override {}
  void stopTimers() override {}
};

}  // namespace tq::agent
