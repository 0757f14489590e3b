/*
 * Builds the agent's session stop. A SessionStopper is wired to the shared SessionState through
 * callbacks, and SessionTimers' firings call the stopper under the run_ context. stopSession
 * translates between broker::CommandResult and StopCommandResult. The timers receive policies,
 * session events and dropped sessions. Shutdown cancels run_ so timer stops end, then closes the
 * timers.
 */
#include "internal/agent/stop_wiring.h"

namespace tq::agent {

SessionStopService::SessionStopService(Options opts) : opts_(std::move(opts)) {
  // With no session given, a fresh empty state is created, so the lambdas below always have one.
  if (!opts_.session) opts_.session = std::make_shared<SessionState>("", opts_.logger);
  log::Logger root = opts_.logger ? *opts_.logger : log::Default();
  timers_ = std::make_unique<SessionTimers>(root.With("component", "session-timers"), nullptr, *opts_.clock);

  // Each lambda holds its own shared_ptr copy, keeping the state alive for as long as the stopper
  // keeps the callbacks.
  std::shared_ptr<SessionState> session = opts_.session;
  StopDeps d;
  d.sources.currentSession = [session] { return session->currentSession(); };
  d.sources.usableIdentity = [session](const std::vector<tqservice::LocalSession>& live,
                                       const std::optional<Error>& liveErr) {
    return session->usableTarget(live, liveErr);
  };
  d.sources.probe = opts_.probe.get();
  d.clearSessionIf = [session](const std::string& id) { session->clearSessionIf(id); };
  d.clearIdentity = [session] { session->clearIdentity(); };
  d.brokerClockOffset = opts_.brokerClockOffset;
  d.service = opts_.service;
  d.xorgKiller = opts_.xorgKiller;
  d.budgets = opts_.budgets;
  d.timers = timers_.get();
  d.logger = root.With("component", "agent");
  stopper_ = std::make_unique<SessionStopper>(std::move(d));
  timers_->setOnFire([this](const std::string& reason, const TimerSnapshot& snap) {
    // Timer stops run under run_.first, so stopTimers or destruction cancels one that is in
    // progress.
    stopper_->stopByTimer(run_.first, reason, snap);
  });
}

// The timers' actions use the stopper: they end before it goes.
SessionStopService::~SessionStopService() {
  // The context is cancelled before close, so a timer stop still running ends early.
  run_.second();
  timers_->close();
}

void SessionStopService::stopSession(const Context& ctx, broker::CommandResult& result,
                                     const broker::AgentCommand& cmd) {
  StopCommandResult r;
  // The status is seeded from the incoming result, and status, message and result are copied back
  // afterwards. A command without a payload is handled as an empty JSON object.
  r.status = result.status;
  stopper_->handleStopSession(ctx, r, cmd.id, cmd.type, cmd.payload ? *cmd.payload : StopPayload::object());
  result.status = r.status;
  result.message = r.message;
  result.result = r.result;
}

void SessionStopService::updatePolicies(const JsonMap& policies) { timers_->updatePolicies(policies); }

void SessionStopService::onSessionEvent(const tqservice::SessionEvent& ev) { timers_->onSessionEvent(ev); }

void SessionStopService::sessionDropped(const std::string& sessionID) { timers_->stopFor(sessionID); }

void SessionStopService::stopTimers() {
  timers_->stop();
  run_.second();  // a timer stop still running gives up now
}

}  // namespace tq::agent
