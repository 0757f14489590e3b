// The agent's central object: the clients and helpers of the agent core, the
// state kept between heartbeats, and one run loop that serialises heartbeat
// cycles and session events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/policies.h"
#include "internal/agent/ports/diagnostics_runner.h"
#include "internal/agent/ports/peripheral_policies.h"
#include "internal/agent/ports/secret_socket.h"
#include "internal/agent/ports/session_stop.h"
#include "internal/agent/ports/sso_artifacts.h"
#include "internal/agent/ports/streaming_metrics.h"
#include "internal/agent/ports/update_orchestration.h"
#include "internal/agent/readiness_watch.h"
#include "internal/agent/session_state.h"
#include "internal/agent/sso_reconcile.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/sync.h"
#include "internal/broker/types.h"
#include "internal/desktopready/desktopready.h"
#include "internal/enrollment/enrollment.h"
#include "internal/tqservice/local_probe.h"
#include "internal/tqservice/session_event.h"

namespace tq::agent {

// Commands taken from one heartbeat reply; the rest are answered "error".
inline constexpr size_t kMaxCommandsPerReply = 256;

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

// --- Collaborators, as the agent sees them ---------------------------------

struct ConfigFetch {
  std::optional<JsonMap> document;  // none on 304
  int64_t revision = 0;
};

class BrokerAPI {
 public:
  virtual ~BrokerAPI() = default;
  [[nodiscard]] virtual Result<broker::HeartbeatResponse> Heartbeat(const Context& ctx,
                                                                    const broker::HeartbeatRequest& req) = 0;
  [[nodiscard]] virtual Result<ConfigFetch> GetConfig(const Context& ctx, int64_t revision) = 0;
  virtual void SetJWT(const std::string& token) = 0;
  virtual std::pair<Duration, bool> ClockOffset() const = 0;
};

struct TQStatus {
  std::string status;  // "running", "stopped", ...
  std::string version;
};

class TQServiceAPI {
 public:
  virtual ~TQServiceAPI() = default;
  virtual TQStatus Status(const Context& ctx) = 0;
};

// The session-event listener: Start runs the accept loop until ctx ends.
class EventListener {
 public:
  virtual ~EventListener() = default;
  [[nodiscard]] virtual Status Start(const Context& ctx) = 0;
  virtual Channel<tqservice::SessionEvent>& Events() = 0;
};

// credentials.json as the running agent uses it.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  [[nodiscard]] virtual Result<enrollment::Credentials> Load() = 0;
  [[nodiscard]] virtual Status SaveIfCurrent(const enrollment::Credentials& c) = 0;
};

// One streaming server seen locally.
using LocalSession = tqservice::LocalSession;

using LocalObservation = tqservice::LocalObservation;

struct ManifestPayload {
  JsonMap map;
  std::string version;
};

struct Options {
  std::string version = "dev";
  // agent.heartbeat_interval; zero or negative selects 30 s.
  Duration heartbeatInterval = std::chrono::seconds(30);
  std::string listenAddress = "127.0.0.1";
  int listenPort = 10061;
  // The manifest signature compiled into the program.
  std::string manifestSig;
  // The host reports readiness to a service manager itself.
  bool serviceNotify = false;
  // Time of the heartbeat ticker, the readiness watch and the beat debounce;
  // tests pass a ManualClock. Must outlive the agent.
  Clock* clock = &Clock::Real();
};

struct Deps {
  Options options;
  std::shared_ptr<BrokerAPI> broker;
  std::shared_ptr<EventListener> listener;
  std::shared_ptr<TQServiceAPI> tq;
  std::shared_ptr<CredentialStore> credentials;  // absent: nothing is persisted
  std::optional<log::Logger> logger;
  std::shared_ptr<log::LevelVar> levelVar;
  // Local session and process observation (ProcProbe in the program);
  // absent means local observation is not supported.
  std::shared_ptr<const tqservice::LocalProbe> probe;
  // The session state, shared with the stop procedure; absent: one kept in
  // memory only.
  std::shared_ptr<SessionState> session;
  // Desktop readiness; created on first use when absent.
  std::shared_ptr<desktopready::Collector> readiness;

  // Single-function collaborators; an empty one degrades its heartbeat member
  // or command.
  std::function<Status(const Context&)> restartTQService;  // the streaming service's unit, via the service manager
  std::function<Result<broker::SystemMetrics>()> collectMetrics;
  std::function<Result<ManifestPayload>()> manifest;  // the behavioural manifest as a JSON object
  // SSO in the streaming service's config.json and its streaming server
  // (compinstall); without ensureSSOEnabled nothing is reconciled.
  std::function<Result<bool>()> ensureSSOEnabled;
  std::function<Result<bool>()> ensureServerDir;
  std::function<Result<bool>()> streamingServerActive;

  // Parts living in other packages; an absent one is "not built" (ports/).
  std::shared_ptr<SessionStop> sessionStop;
  std::shared_ptr<UpdateOrchestration> updates;
  std::shared_ptr<DiagnosticsRunner> diagnostics;
  std::shared_ptr<SSOArtifacts> sso;
  std::shared_ptr<SecretSocket> secretSocket;
  std::shared_ptr<PeripheralPolicies> peripherals;
  std::shared_ptr<StreamingMetrics> streamingMetrics;
};

// tq_core_status from the current session and the local observation.
std::string determineTQCoreStatus(const std::optional<tqservice::SessionEvent>& session, const LocalObservation& obs);

struct AgentTestAccess;

class Agent {
 public:
  static std::unique_ptr<Agent> New(Deps deps);
  ~Agent();

  // Runs until ctx ends (nil) or the listener fails.
  [[nodiscard]] Status Run(const Context& ctx);

  // An immediate heartbeat, debounced.
  void requestBeat();
  // The result queue of the next heartbeat; callable from any task (a
  // diagnostics collection queues its result when it ends).
  void appendResult(broker::CommandResult r);
  // A diagnostics collection for bundleID ended.
  void releaseDiagInflight(const std::string& bundleID);
  AgentPolicies currentPolicies() const;

 private:
  friend struct AgentTestAccess;
  explicit Agent(Deps deps);
  Clock::time_point now() const;

  // Run.
  Status loadCredentials(const Context& ctx);
  Duration startBeats(const AgentPolicies& policies);
  Clock::time_point nextBeat() const;
  // True (and the schedule moved on) when a tick is due.
  bool takeDueBeat();
  void shutdown();

  // One heartbeat cycle.
  void handleHeartbeat(const Context& ctx);
  struct Beat;
  Beat gather(const Context& ctx);
  void addManifest(Beat& beat);
  void acknowledgeDelivered(const Beat& beat, const broker::HeartbeatResponse& resp);
  void applyReply(const Context& ctx, const Beat& beat, const broker::HeartbeatResponse& resp);
  void sendOfflineHeartbeat();

  // Commands.
  void handleCommands(const Context& ctx, const std::vector<broker::AgentCommand>& commands);
  void handleCommand(const Context& ctx, const broker::AgentCommand& cmd);
  bool isCommandAllowed(const std::string& type) const;
  struct CommandSpec;
  static const CommandSpec* findCommand(std::string_view type);
  void rejectCommand(const CommandSpec& entry, const broker::AgentCommand& cmd, broker::CommandResult& result);
  bool stopSessionCommand(const Context& ctx, const broker::AgentCommand& cmd, broker::CommandResult& result);
  bool applyPoliciesCommand(const Context& ctx, const broker::AgentCommand& cmd, broker::CommandResult& result);
  bool restartCommand(const Context& ctx, const broker::AgentCommand& cmd, broker::CommandResult& result);
  bool diagnosticsCommand(const Context& ctx, const broker::AgentCommand& cmd, broker::CommandResult& result);
  std::vector<broker::CommandResult> snapshotResults() const;
  void removeSentResults(size_t count);
  bool claimDiagInflight(const std::string& bundleID);

  // Policies, configuration and token.
  void applyAgentPolicies(const std::optional<JsonMap>& m);
  bool metricsEnabled() const;
  void syncConfig(const Context& ctx, int64_t remoteRevision);
  void updateCredentials(const std::string& token);
  void persistAgentPolicies(const AgentPolicies& p);

  // Session observation.
  void handleSessionEvent(const tqservice::SessionEvent& ev);
  LocalObservation observeLocal();
  void reconcileSessionLiveness(const LocalObservation& obs);
  std::pair<bool, std::string> ownerDesktopGone(const tqservice::SessionEvent& ev);
  void dropStaleSession(const tqservice::SessionEvent& ev, const std::string& reason, size_t liveCount);
  broker::LocalStreams localStreamsReport(const LocalObservation& obs) const;
  std::optional<broker::SessionProbeResult> runSessionProbe(const std::optional<broker::SessionProbeRequest>& req);

  // Desktop readiness.
  desktopready::Report collectDesktopReadiness(bool serviceReachable);
  bool desktopReadyNow(const Context& ctx);

  Duration heartbeatPeriod() const;

  Options opts_;
  std::shared_ptr<BrokerAPI> broker_;
  std::shared_ptr<EventListener> listener_;
  std::shared_ptr<TQServiceAPI> tq_;
  std::shared_ptr<CredentialStore> creds_;
  log::Logger baseLogger_;  // without a component, for parts that name their own
  log::Logger logger_;
  std::shared_ptr<log::LevelVar> levelVar_;
  std::function<Status(const Context&)> restartTQService_;
  std::function<Result<broker::SystemMetrics>()> collectMetrics_;
  std::function<Result<ManifestPayload>()> manifest_;
  std::shared_ptr<SessionStop> sessionStop_;
  std::shared_ptr<UpdateOrchestration> updates_;
  std::shared_ptr<DiagnosticsRunner> diagnostics_;
  std::shared_ptr<SSOArtifacts> sso_;
  std::shared_ptr<SecretSocket> secretSocket_;
  std::shared_ptr<PeripheralPolicies> peripherals_;
  std::shared_ptr<StreamingMetrics> streamingMetrics_;

  SteadyClock::time_point startedAt_;

  // Run-loop state.
  int64_t configRevision_ = 0;
  mutable std::mutex policiesMu_;  // AgentPolicies is replaced whole; diagnostics reads it
  AgentPolicies policies_;
  // The beat schedule: ticks at beatEpoch_ + k * tickerPeriod_. A tick that
  // falls while a beat runs is taken right after it; further ones are
  // dropped, so a slow beat is not followed by a burst.
  mutable std::mutex tickerMu_;
  bool beatsStarted_ = false;
  Duration tickerPeriod_{0};
  Clock::time_point beatEpoch_{};
  Clock::time_point nextBeat_{};
  Channel<int> rescheduled_{1};  // the run loop's wait must look at nextBeat_ again
  Channel<int> beatNow_{1};
  std::mutex kickMu_;
  std::optional<SteadyClock::time_point> lastBeatKick_;
  std::string lastEventLogged_;  // the run loop's; repeats of it log at debug
  std::string manifestSentSig_;
  std::optional<JsonMap> pendingPeripheralAck_;

  std::shared_ptr<SessionState> session_;
  std::shared_ptr<const tqservice::LocalProbe> probe_;
  tqservice::LocalObserver localObserver_;                 // the beats' looks at probe_
  std::unique_ptr<TQServiceSSOReconciler> ssoReconciler_;  // run loop only

  // Readiness lock.
  mutable std::mutex readinessMu_;
  std::shared_ptr<desktopready::Collector> readiness_;

  // Results lock.
  mutable std::mutex resultsMu_;
  std::vector<broker::CommandResult> commandResults_;
  std::set<std::string> inflightDiag_;

  // Last: its thread uses the members above and is joined first.
  std::unique_ptr<ReadinessWatch> readinessWatch_;
};

}  // namespace tq::agent
