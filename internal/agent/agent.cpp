#include "internal/agent/agent.h"

#include <thread>

#include <fmt/format.h>

namespace tq::agent {

namespace {
constexpr Duration kBeatDebounce = std::chrono::seconds(5);
constexpr Duration kOfflineBudget = std::chrono::seconds(5);
}  // namespace

std::string determineTQCoreStatus(const std::optional<tqservice::SessionEvent>& session, const LocalObservation& obs) {
  if (session && session->connected) return "streaming";
  if (session) return "idle";
  if (obs.err || obs.live.empty()) return "unknown";
  return "session_observed";
}

std::unique_ptr<Agent> Agent::New(Deps deps) { return std::unique_ptr<Agent>(new Agent(std::move(deps))); }

Agent::Agent(Deps deps)
    : opts_(std::move(deps.options)),
      broker_(std::move(deps.broker)),
      listener_(std::move(deps.listener)),
      tq_(std::move(deps.tq)),
      creds_(std::move(deps.credentials)),
      logger_((deps.logger ? *deps.logger : log::Default()).With("component", "agent")),
      levelVar_(std::move(deps.levelVar)),
      hooks_(std::move(deps.hooks)),
      probe_(std::move(deps.probe)),
      readiness_(std::move(deps.readiness)) {
  startedAt_ = now();
  if (!deps.dataDir.empty()) {
    identity_.emplace(deps.dataDir + "/session.json");
    loadTerminalReport();
  }
}

Agent::~Agent() { stopReadinessWatch(); }

Clock::time_point Agent::now() const { return opts_.clock->Now(); }

std::pair<Duration, bool> Agent::brokerClockOffset() const {
  if (!broker_) return {Duration(0), false};
  return broker_->ClockOffset();
}

bool Agent::metricsEnabled() const {
  std::lock_guard lk(policiesMu_);
  return policies_.metricsEnabled;
}

agentPolicies Agent::currentPolicies() const {
  std::lock_guard lk(policiesMu_);
  return policies_;
}

Duration Agent::heartbeatPeriod() const {
  std::lock_guard lk(tickerMu_);
  return tickerPeriod_;
}

Status Agent::Run(const Context& ctx) {
  if (!creds_) return Fail("loading credentials: no credential store (run 'tq-agent enroll' first)");
  auto creds = creds_->Load();
  if (!creds) {
    return Fail(Error::Wrapped(
        fmt::format("loading credentials: {} (run 'tq-agent enroll' first)", creds.error().message()), creds.error()));
  }
  if (broker_) broker_->SetJWT(creds->JWT);
  configRevision_ = creds->ConfigRevision;
  logger_.Info("credentials loaded", "agent_id", creds->AgentID);

  if (creds->AgentPolicies.is_object() && !creds->AgentPolicies.empty()) {
    auto p = agentPoliciesFromMap(creds->AgentPolicies);
    {
      std::lock_guard lk(policiesMu_);
      policies_ = p;
    }
    if (levelVar_) levelVar_->Set(log::ParseLevel(p.logLevel));
    logger_.Info("restored persisted agent policies", "agent_id", creds->AgentID, "log_level", p.logLevel,
                 "metrics_enabled", p.metricsEnabled, "stream_metrics_enabled", p.streamMetricsEnabled,
                 "heartbeat_interval_sec", p.heartbeatIntervalSec);
  }
  if (creds->AgentUpdatePolicy.is_object() && !creds->AgentUpdatePolicy.empty() && hooks_.applyUpdatePolicy) {
    hooks_.applyUpdatePolicy(creds->AgentUpdatePolicy);
  }

  if (hooks_.deliverSSOArtifacts) hooks_.deliverSSOArtifacts(ctx, creds->VMID, "");

  // Side tasks end with runCtx; they are joined before Run returns, also when
  // the listener failure ends the run early.
  auto [runCtx, cancelRun] = WithCancel(ctx);
  Channel<Error> listenerErr(1);
  std::vector<std::thread> tasks;
  if (listener_) {
    tasks.emplace_back([this, runCtx, &listenerErr] {
      auto st = listener_->Start(runCtx);
      if (!st) (void)listenerErr.TrySend(Wrap(st.error(), "listener"));
    });
  }
  if (hooks_.runSecretSocket) {
    tasks.emplace_back([this, runCtx] {
      auto st = hooks_.runSecretSocket(runCtx);
      if (!st) {
        logger_.Error(
            "SSO S2b: domain secret socket failed to start; domain passwordless unavailable (manual entry still works)",
            "error", st.error());
      }
    });
  }
  auto policies = currentPolicies();
  if (hooks_.setStreamMetricsEnabled) hooks_.setStreamMetricsEnabled(policies.streamMetricsEnabled);
  if (hooks_.runMetricsPoller) tasks.emplace_back([this, runCtx] { hooks_.runMetricsPoller(runCtx); });

  Duration period = opts_.heartbeatInterval > Duration(0) ? opts_.heartbeatInterval : std::chrono::seconds(30);
  if (policies.applied) period = std::chrono::seconds(policies.heartbeatIntervalSec);
  {
    std::lock_guard lk(tickerMu_);
    tickerPeriod_ = period;
    ticker_ = std::make_unique<Ticker>(period, *opts_.clock);
  }
  if (!opts_.serviceNotify) logger_.Debug("sd_notify not available on this platform");
  logger_.Info("agent started", "heartbeat_interval", period, "listen",
               fmt::format("{}:{}", opts_.listenAddress, opts_.listenPort));

  auto joinTasks = [&tasks, &cancelRun] {
    cancelRun();
    for (auto& t : tasks) t.join();
  };

  if (!ctx.Done()) handleHeartbeat(ctx);

  Channel<tqservice::SessionEvent> noEvents(1);
  Channel<tqservice::SessionEvent>& events = listener_ ? listener_->Events() : noEvents;
  for (;;) {
    int which = WaitAny(ctx, {&listenerErr, &events, &beatNow_, ticker_.get()});
    if (which < 0) break;
    if (which == 0) {
      auto err = listenerErr.TryRecv();
      if (!err) continue;
      ticker_->Stop();
      joinTasks();
      return Fail(Error::Wrapped("listener error: " + err->message(), *err));
    }
    if (which == 1) {
      if (auto ev = events.TryRecv()) handleSessionEvent(*ev);
      continue;
    }
    if (which == 2) {
      if (beatNow_.TryRecv()) handleHeartbeat(ctx);
      continue;
    }
    if (ticker_->TryRecv()) handleHeartbeat(ctx);
  }

  logger_.Info("shutting down agent");
  if (hooks_.stopSessionTimers) hooks_.stopSessionTimers();
  sendOfflineHeartbeat();
  ticker_->Stop();
  joinTasks();
  return Ok();
}

void Agent::requestBeat() {
  std::lock_guard lk(kickMu_);
  auto t = now();
  if (lastBeatKick_ && t - *lastBeatKick_ < kBeatDebounce) return;
  if (beatNow_.TrySend(1)) lastBeatKick_ = t;
}

void Agent::sendOfflineHeartbeat() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kOfflineBudget);
  broker::HeartbeatRequest req;
  req.agent_version = opts_.version;
  req.config_revision = configRevision_;
  req.tq_service_status = "unknown";
  req.tq_core_status = "unknown";
  req.uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(now() - startedAt_).count();
  auto obs = observeLocal();
  req.local_streams = localStreamsReport(obs);
  std::optional<desktopready::Report> last;
  {
    std::lock_guard lk(readinessMu_);
    if (readiness_) last = readiness_->Last();
  }
  req.desktop_readiness = desktopready::ToJSON(desktopready::Stopping(last, std::chrono::system_clock::now()));
  if (broker_) {
    auto r = broker_->Heartbeat(ctx, req);
    if (!r) logger_.Error("offline heartbeat failed", "error", r.error());
  }
  cancel();
}

// --- Result queue ---

void Agent::appendResult(broker::CommandResult r) {
  std::lock_guard lk(resultsMu_);
  commandResults_.push_back(std::move(r));
}

std::vector<broker::CommandResult> Agent::snapshotResults() const {
  std::lock_guard lk(resultsMu_);
  return commandResults_;
}

void Agent::removeSentResults(size_t count) {
  if (count == 0) return;
  std::lock_guard lk(resultsMu_);
  if (count >= commandResults_.size()) {
    commandResults_.clear();
    return;
  }
  commandResults_.erase(commandResults_.begin(), commandResults_.begin() + static_cast<std::ptrdiff_t>(count));
}

bool Agent::claimDiagInflight(const std::string& bundleID) {
  std::lock_guard lk(resultsMu_);
  return inflightDiag_.insert(bundleID).second;
}

void Agent::releaseDiagInflight(const std::string& bundleID) {
  std::lock_guard lk(resultsMu_);
  inflightDiag_.erase(bundleID);
}

}  // namespace tq::agent
