/*
 * Builds the agent from its dependencies and runs it: credentials and persisted policies are
 * loaded, side tasks started, and one loop then waits on listener failure, beat requests, session
 * events, rescheduling and the next beat deadline. Beats follow a schedule of ticks counted from
 * an epoch under tickerMu_, with missed ticks collapsed into one beat. Policies, the result queue,
 * the readiness collector and the beat debounce each have their own mutex, so other threads may
 * queue results or request beats while the loop runs. A normal end sends an offline heartbeat
 * within a short budget and waits for diagnostics before side tasks are joined.
 */
#include "internal/agent/agent.h"

#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/ssodelivery/ssodelivery.h"

namespace tq::agent {

// Order matters: any session event wins over local observation, so a session with connected false
// reports idle even when streams are seen locally; without a session, an observation error or no
// live entries give unknown.
std::string determineTQCoreStatus(const std::optional<tqservice::SessionEvent>& session, const LocalObservation& obs) {
  if (session && session->connected) return "streaming";
  if (session) return "idle";
  if (obs.err || obs.live.empty()) return "unknown";
  return "session_observed";
}

namespace {
constexpr Duration kBeatDebounce = std::chrono::seconds(5);   // commands in a row cause one extra beat
constexpr Duration kOfflineBudget = std::chrono::seconds(5);  // the last beat must not hold up the shutdown
constexpr Duration kReadinessPoll = std::chrono::seconds(5);  // readiness watch period by default
constexpr Duration kDefaultHeartbeat = std::chrono::seconds(30);

// A port left empty is "not built".
template <class Port, class Default>
std::shared_ptr<Port> orDefault(std::shared_ptr<Port> p) {
  // A null port becomes the given no-op implementation, so members can call every port without a
  // null check.
  if (p) return p;
  return std::make_shared<Default>();
}

// Long-lived side tasks of Run, joined before Run returns (also when the
// listener's failure ends the run early).
class SideTasks {
 public:
  // Side tasks run under a child context that join cancels, so they stop even while the caller's
  // context is still live.
  explicit SideTasks(const Context& ctx) { std::tie(ctx_, cancel_) = WithCancel(ctx); }
  ~SideTasks() { join(); }
  const Context& ctx() const { return ctx_; }
  template <class F>
  void spawn(F f) {
    // Each thread holds its own copy of the child context for as long as it runs.
    threads_.emplace_back([f = std::move(f), ctx = ctx_] { f(ctx); });
  }
  // Cancels first so looping tasks return; joined threads are no longer joinable, so the
  // destructor can call this again after Run already did.
  void join() {
    cancel_();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::vector<std::thread> threads_;
};
}  // namespace

std::unique_ptr<Agent> Agent::New(Deps deps) { return std::unique_ptr<Agent>(new Agent(std::move(deps))); }

Agent::Agent(Deps deps)
    : opts_(std::move(deps.options)),
      broker_(std::move(deps.broker)),
      listener_(std::move(deps.listener)),
      tq_(std::move(deps.tq)),
      creds_(std::move(deps.credentials)),
      baseLogger_(deps.logger ? *deps.logger : log::Default()),
      logger_(baseLogger_.With("component", "agent")),
      levelVar_(std::move(deps.levelVar)),
      restartTQService_(std::move(deps.restartTQService)),
      collectMetrics_(std::move(deps.collectMetrics)),
      manifest_(std::move(deps.manifest)),
      sessionStop_(orDefault<SessionStop, NoSessionStop>(std::move(deps.sessionStop))),
      updates_(orDefault<UpdateOrchestration, NoUpdateOrchestration>(std::move(deps.updates))),
      diagnostics_(orDefault<DiagnosticsRunner, NoDiagnosticsRunner>(std::move(deps.diagnostics))),
      sso_(orDefault<SSOArtifacts, NoSSOArtifacts>(std::move(deps.sso))),
      secretSocket_(orDefault<SecretSocket, NoSecretSocket>(std::move(deps.secretSocket))),
      peripherals_(orDefault<PeripheralPolicies, NoPeripheralPolicies>(std::move(deps.peripherals))),
      streamingMetrics_(orDefault<StreamingMetrics, NoStreamingMetrics>(std::move(deps.streamingMetrics))),
      session_(deps.session ? std::move(deps.session) : std::make_shared<SessionState>("", deps.logger)),
      probe_(std::move(deps.probe)),
      readiness_(std::move(deps.readiness)) {
  // startedAt_ is the base of uptime_seconds in the offline heartbeat.
  startedAt_ = now();
  // The reconciler shares restartTQService_ and session_ with the agent; installInFlight is left
  // empty.
  ssoReconciler_ =
      std::make_unique<TQServiceSSOReconciler>(TQServiceSSOReconciler::Hooks{
                                                   .ensureSSOEnabled = std::move(deps.ensureSSOEnabled),
                                                   .ensureServerDir = std::move(deps.ensureServerDir),
                                                   .streamingServerActive = std::move(deps.streamingServerActive),
                                                   .restartTQService = restartTQService_,
                                                   .vmidDelivered = [] { return Exists(ssodelivery::VMIDFilePath()); },
                                                   .installInFlight = {},
                                                   .currentSession = [s = session_] { return s->currentSession(); },
                                               },
                                               logger_);
  // The watch polls desktopReadyNow every kReadinessPoll on the options clock and on its trigger
  // queues a beat directly, bypassing the debounce of requestBeat.
  readinessWatch_ = std::make_unique<ReadinessWatch>(
      kReadinessPoll, *opts_.clock, [this](const Context& ctx) { return desktopReadyNow(ctx); },
      // A queued request already covers us.
      [this] { (void)beatNow_.TrySend(1); });
}

// Diagnostics are waited for, and the readiness thread is stopped in the body, before any member
// it uses is destroyed.
Agent::~Agent() {
  diagnostics_->wait();
  readinessWatch_.reset();
}

Clock::time_point Agent::now() const { return opts_.clock->Now(); }

bool Agent::metricsEnabled() const {
  std::lock_guard lk(policiesMu_);
  return policies_.metricsEnabled;
}

AgentPolicies Agent::currentPolicies() const {
  std::lock_guard lk(policiesMu_);
  return policies_;
}

Duration Agent::heartbeatPeriod() const {
  std::lock_guard lk(tickerMu_);
  return tickerPeriod_;
}

// credentials.json: the token, the configuration revision and the policies
// the last run was given.
Status Agent::loadCredentials(const Context& ctx) {
  // Without a store the run cannot start at all; the message points to enrollment.
  if (!creds_) return Fail("loading credentials: no credential store (run 'tq-agent enroll' first)");
  auto creds = creds_->Load();
  if (!creds) {
    return Fail(Error::Wrapped(
        fmt::format("loading credentials: {} (run 'tq-agent enroll' first)", creds.error().message()), creds.error()));
  }
  // The token is set before the first heartbeat, and configRevision_ starts from the persisted
  // revision.
  if (broker_) broker_->SetJWT(creds->JWT);
  configRevision_ = creds->ConfigRevision;
  logger_.Info("credentials loaded", "agent_id", creds->AgentID);

  // Policies are restored only from a non-empty object; otherwise policies_ keeps what it already
  // held.
  if (creds->AgentPolicies.is_object() && !creds->AgentPolicies.empty()) {
    auto p = agentPoliciesFromMap(creds->AgentPolicies);
    {
      std::lock_guard lk(policiesMu_);
      policies_ = p;
    }
    // The persisted log level takes effect at once when a level variable was given.
    if (levelVar_) levelVar_->Set(log::ParseLevel(p.logLevel));
    logger_.Info("restored persisted agent policies", "agent_id", creds->AgentID, "log_level", p.logLevel,
                 "metrics_enabled", p.metricsEnabled, "stream_metrics_enabled", p.streamMetricsEnabled,
                 "heartbeat_interval_sec", p.heartbeatIntervalSec);
  }
  if (creds->AgentUpdatePolicy.is_object() && !creds->AgentUpdatePolicy.empty()) {
    updates_->restorePolicy(creds->AgentUpdatePolicy, creds->AgentID);
  }
  // Delivers SSO artifacts with the persisted VMID and an empty second argument, then lets the
  // reconciler bring the streaming service's SSO setup in line.
  sso_->deliver(ctx, creds->VMID, "");
  ssoReconciler_->reconcileTQServiceSSO(ctx);
  return Ok();
}

// The heartbeat period: the restored policy's, else the configured one.
Duration Agent::startBeats(const AgentPolicies& policies) {
  // A restored policy overrides the option: heartbeatIntervalSec 60 gives 60 s even if the option
  // says 10 s; a zero or negative option falls back to 30 s.
  Duration period = opts_.heartbeatInterval > Duration(0) ? opts_.heartbeatInterval : kDefaultHeartbeat;
  if (policies.applied) period = std::chrono::seconds(policies.heartbeatIntervalSec);
  std::lock_guard lk(tickerMu_);
  tickerPeriod_ = period;
  // The first scheduled tick is one period after start; Run's immediate beat covers the start
  // itself.
  beatEpoch_ = now();
  nextBeat_ = beatEpoch_ + period;
  beatsStarted_ = true;
  return period;
}

Clock::time_point Agent::nextBeat() const {
  std::lock_guard lk(tickerMu_);
  return nextBeat_;
}

bool Agent::takeDueBeat() {
  std::lock_guard lk(tickerMu_);
  auto t = now();
  // Nothing is due before startBeats has run.
  if (!beatsStarted_ || t < nextBeat_) return false;
  // The next tick strictly after now: the ones passed meanwhile are dropped.
  auto passed = (t - beatEpoch_) / tickerPeriod_;
  // E.g. epoch 0, period 30 s, nextBeat_ 30 s and now 95 s: passed is 3, so nextBeat_ becomes 120
  // s and the ticks at 60 and 90 s cause no beats of their own.
  nextBeat_ = beatEpoch_ + (passed + 1) * tickerPeriod_;
  return true;
}


Status Agent::Run(const Context& ctx) {
  TQ_TRY(loadCredentials(ctx));

  // Capacity one: only the first listener failure is kept, and TrySend never blocks the listener
  // thread.
  Channel<Error> listenerErr(1);
  // Declared after listenerErr, so on every exit the tasks are joined before the channel their
  // lambda refers to is destroyed.
  SideTasks tasks(ctx);
  if (listener_) {
    tasks.spawn([this, &listenerErr](const Context& c) {
      auto st = listener_->Start(c);
      if (!st) (void)listenerErr.TrySend(Wrap(st.error(), "listener"));
    });
  }
  // A failure of the secret socket is only logged; the run goes on without it.
  tasks.spawn([this](const Context& c) {
    auto st = secretSocket_->run(c);
    if (!st) {
      logger_.Error(
          "SSO S2b: domain secret socket failed to start; domain passwordless unavailable (manual entry still works)",
          "error", st.error());
    }
  });
  auto policies = currentPolicies();
  // Streaming metrics follow the policy restored from credentials before their task starts.
  streamingMetrics_->setEnabled(policies.streamMetricsEnabled);
  tasks.spawn([this](const Context& c) { streamingMetrics_->run(c); });

  Duration period = startBeats(policies);
  if (!opts_.serviceNotify) logger_.Debug("sd_notify not available on this platform");
  logger_.Info("agent started", "heartbeat_interval", period, "listen",
               fmt::format("{}:{}", opts_.listenAddress, opts_.listenPort));

  // One beat right away unless ctx already ended; scheduled ticks begin a period later.
  if (!ctx.Done()) handleHeartbeat(ctx);

  // The wait sources, in the order WaitAnyUntil reports them after a due
  // beat: a stream of events cannot hold a beat back.
  enum Source { kListenerFailed = 0, kBeatRequested = 1, kSessionEvent = 2, kRescheduled = 3 };
  // Without a listener the loop waits on a channel nothing writes to, so the wait list keeps its
  // four positions.
  Channel<tqservice::SessionEvent> noEvents(1);
  Channel<tqservice::SessionEvent>& events = listener_ ? listener_->Events() : noEvents;
  for (;;) {
    // The deadline is read again on each pass because beats and reschedules move it; -1 means ctx
    // ended, the only normal way out.
    int which = WaitAnyUntil(ctx, {&listenerErr, &beatNow_, &events, &rescheduled_}, *opts_.clock, nextBeat());
    if (which == -1) break;
    switch (which) {
      case kWaitDeadline:
        // takeDueBeat may still refuse when the clock has not reached nextBeat_, and then no beat
        // runs.
        if (takeDueBeat()) handleHeartbeat(ctx);
        break;
      case kListenerFailed:
        if (auto err = listenerErr.TryRecv()) {
          // Side tasks are joined before returning; this path skips shutdown and the offline
          // heartbeat.
          tasks.join();
          return Fail(Error::Wrapped("listener error: " + err->message(), *err));
        }
        break;
      case kSessionEvent:
        if (auto ev = events.TryRecv()) handleSessionEvent(*ev);
        break;
      case kBeatRequested:
        if (beatNow_.TryRecv()) handleHeartbeat(ctx);
        break;
      case kRescheduled:
        (void)rescheduled_.TryRecv();
        break;
    }
  }

  // ctx has ended here, so the side tasks are already cancelled; shutdown runs first and join then
  // waits for them.
  shutdown();
  tasks.join();
  return Ok();
}

// The run ended normally: timers off, the broker told.
void Agent::shutdown() {
  logger_.Info("shutting down agent");
  sessionStop_->stopTimers();
  // The offline heartbeat runs on its own background context because the run's context has ended.
  sendOfflineHeartbeat();
  diagnostics_->wait();  // collections end with the run's context; none may outlive the agent
}

void Agent::requestBeat() {
  std::lock_guard lk(kickMu_);
  auto t = now();
  // E.g. kicks at 0 s and 3 s give one beat and a kick at 6 s another; a kick is recorded only
  // when the send succeeds, so one refused by a full channel opens no debounce window.
  if (lastBeatKick_ && t - *lastBeatKick_ < kBeatDebounce) return;
  if (beatNow_.TrySend(1)) lastBeatKick_ = t;
}

void Agent::sendOfflineHeartbeat() {
  // kOfflineBudget bounds the call no matter how long the broker takes.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kOfflineBudget);
  broker::HeartbeatRequest req;
  req.agent_version = opts_.version;
  req.config_revision = configRevision_;
  // Both statuses are sent as fixed values, not queried, during shutdown.
  req.tq_service_status = "unknown";
  req.tq_core_status = "unknown";
  req.uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(now() - startedAt_).count();
  auto obs = observeLocal();
  req.local_streams = localStreamsReport(obs);
  std::optional<desktopready::Report> last;
  {
    std::lock_guard lk(readinessMu_);
    // Only the last report is read; unlike collectDesktopReadiness, no collector is created here.
    if (readiness_) last = readiness_->Last();
  }
  // The stopping report is built from the last report and wall-clock time.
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
  // Results queued after a snapshot stay behind the sent ones, so dropping the first count entries
  // removes exactly what was sent; a count past the size clears the queue.
  if (count == 0) return;
  std::lock_guard lk(resultsMu_);
  if (count >= commandResults_.size()) {
    commandResults_.clear();
    return;
  }
  commandResults_.erase(commandResults_.begin(), commandResults_.begin() + static_cast<std::ptrdiff_t>(count));
}

// False when bundleID is already in flight, so a second collection for the same bundle can be
// refused; shares resultsMu_ with the result queue.
bool Agent::claimDiagInflight(const std::string& bundleID) {
  std::lock_guard lk(resultsMu_);
  return inflightDiag_.insert(bundleID).second;
}

void Agent::releaseDiagInflight(const std::string& bundleID) {
  std::lock_guard lk(resultsMu_);
  inflightDiag_.erase(bundleID);
}

// --- Desktop readiness ---

desktopready::Report Agent::collectDesktopReadiness(bool serviceReachable) {
  std::shared_ptr<desktopready::Collector> c;
  {
    std::lock_guard lk(readinessMu_);
    // The collector is created on first use and kept; Collect then runs outside the lock.
    if (!readiness_) readiness_ = std::make_shared<desktopready::Collector>(baseLogger_);
    c = readiness_;
  }
  return c->Collect(serviceReachable);
}

// One look of the readiness watch.
bool Agent::desktopReadyNow(const Context& ctx) {
  std::string status = "stopped";
  // Without a TQ service client the service counts as stopped; if ctx ended during the status
  // query, the look reports not ready without collecting.
  if (tq_) status = tq_->Status(ctx).status;
  if (ctx.Done()) return false;
  return collectDesktopReadiness(status == "running").Ready;
}

}  // namespace tq::agent
