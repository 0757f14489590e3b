#include "internal/agent/stop_wiring.h"

namespace tq::agent {

std::shared_ptr<SessionStopWiring> SessionStopWiring::New(Options opts) {
  return std::shared_ptr<SessionStopWiring>(new SessionStopWiring(std::move(opts)));
}

SessionStopWiring::SessionStopWiring(Options opts) : opts_(std::move(opts)) {
  log::Logger root = opts_.logger ? *opts_.logger : log::Default();
  timers_ = std::make_unique<sessionTimers>(root.With("component", "session-timers"), nullptr, *opts_.clock);

  StopDeps d;
  d.sources.currentSession = [this]() -> std::optional<tqservice::SessionEvent> {
    Agent* a = agent_.load();
    return a ? a->currentSession() : std::nullopt;
  };
  d.sources.usableIdentity = [this](const std::vector<tqservice::LocalSession>& live,
                                    const std::optional<Error>& liveErr) -> std::optional<persistedTarget> {
    Agent* a = agent_.load();
    if (!a) return std::nullopt;
    auto rec = a->loadIdentity();
    if (!a->persistUsable(rec, live, liveErr)) return std::nullopt;
    return persistedTarget{.sessionID = rec->session_id,
                           .clientID = rec->client_id,
                           .username = rec->username,
                           .display = rec->display,
                           .startedAt = rec->started_at,
                           .connectedAt = rec->connected_at};
  };
  d.sources.probe = opts_.probe.get();
  d.clearSessionIf = [this](const std::string& id) {
    if (Agent* a = agent_.load()) a->clearSessionIf(id);
  };
  d.clearIdentity = [this] {
    if (Agent* a = agent_.load()) a->clearIdentity();
  };
  d.brokerClockOffset = [this]() -> std::pair<std::chrono::nanoseconds, bool> {
    Agent* a = agent_.load();
    return a ? a->brokerClockOffset() : std::pair<std::chrono::nanoseconds, bool>{0, false};
  };
  d.service = opts_.service;
  d.xorgKiller = opts_.xorgKiller;
  d.budgets = opts_.budgets;
  d.timers = timers_.get();
  d.logger = root.With("component", "agent");
  stopper_ = std::make_unique<SessionStopper>(std::move(d));
  timers_->setOnFire(
      [this](const std::string& reason, const timerSnapshot& snap) { stopper_->stopByTimer(reason, snap); });
}

void SessionStopWiring::install(Hooks& hooks) {
  auto self = shared_from_this();
  hooks.handleStopSession = [self](const Context& ctx, broker::CommandResult& result, const broker::AgentCommand& cmd) {
    StopCommandResult r;
    r.status = result.status;
    self->stopper_->handleStopSession(ctx, r, cmd.id, cmd.type, cmd.payload ? *cmd.payload : StopPayload::object());
    result.status = r.status;
    result.message = r.message;
    result.result = r.result;
  };
  hooks.updateSessionPolicies = [self](const JsonMap& policies) { self->timers_->updatePolicies(policies); };
  hooks.sessionTimersOnEvent = [self](const tqservice::SessionEvent& ev) { self->timers_->onSessionEvent(ev); };
  hooks.stopSessionTimers = [self] { self->timers_->stop(); };
  hooks.stopSessionTimersFor = [self](const std::string& sessionID) { self->timers_->stopFor(sessionID); };
}

void SessionStopWiring::bind(Agent* agent) { agent_.store(agent); }

void SessionStopWiring::shutdown() {
  timers_->close();
  agent_.store(nullptr);
}

}  // namespace tq::agent
