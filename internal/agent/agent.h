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
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/policies.h"
#include "internal/agent/session_identity.h"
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

// Hooks into parts of the agent that live in other packages. Every hook may
// be empty; the agent then degrades the matching heartbeat member.
struct Hooks {
  // The streaming service's unit restarted through the service manager.
  std::function<Status(const Context&)> restartTQService;
  // System metrics.
  std::function<Result<broker::SystemMetrics>()> collectMetrics;
  // The behavioural manifest rendered as a JSON object.
  std::function<Result<ManifestPayload>()> manifest;
  // vmid and key-set delivery after start and after each heartbeat.
  std::function<void(const Context&, const std::string& vmID, const std::string& kid)> deliverSSOArtifacts;
  // The session stop of stop_session / logoff; fills the result.
  std::function<void(const Context&, broker::CommandResult&, const broker::AgentCommand&)> handleStopSession;
  // Starts a diagnostics collection for a claimed bundle id; the collection
  // queues its own result when it ends.
  std::function<void(const Context&, const broker::AgentCommand&, const std::string& bundleID)>
      dispatchCollectDiagnostics;
  // Long-lived side tasks of Run: the domain-secret socket and the
  // streaming-metrics poller (each runs until ctx ends).
  std::function<Status(const Context&)> runSecretSocket;
  std::function<void(const Context&)> runMetricsPoller;
  // The streaming-metrics poller switch.
  std::function<void(bool)> setStreamMetricsEnabled;
  // Managed updates: the agent's own update outcome and component offers.
  std::function<std::optional<broker::UpdateReport>()> drainUpdateReport;
  std::function<void(const broker::UpdateReport&)> ackUpdateReportSent;
  std::function<void(const std::optional<JsonMap>&)> applyUpdatePolicy;
  std::function<void(const Context&, const std::optional<broker::AvailableUpdate>&)> handleAvailableUpdate;
  std::function<void(const Context&, const std::vector<broker::AvailableUpdate>&, const std::string& ssVersion,
                     const std::string& tqVersion)>
      handleComponentUpdates;
  // Peripheral policies; the returned object is acknowledged in the next
  // heartbeat.
  std::function<std::optional<JsonMap>(const Context&, const JsonMap&)> applyPeripheralPolicies;
  // Session timers.
  std::function<void(const JsonMap&)> updateSessionPolicies;
  std::function<void(const tqservice::SessionEvent&)> sessionTimersOnEvent;
  std::function<void()> stopSessionTimers;
  // Stops the timers of one session (a stale session was dropped).
  std::function<void(const std::string& sessionID)> stopSessionTimersFor;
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
  Hooks hooks;
  // Local session and process observation (procProbe in the program);
  // absent means local observation is not supported.
  std::shared_ptr<const tqservice::LocalProbe> probe;
  // The data directory: session.json and session.json.terminal live there.
  // Empty: the session identity and terminal reports are kept in memory only.
  std::string dataDir;
  // Desktop readiness; created on first use when absent.
  std::shared_ptr<desktopready::Collector> readiness;
};

// tq_core_status from the current session and the local observation.
std::string determineTQCoreStatus(const std::optional<tqservice::SessionEvent>& session, const LocalObservation& obs);

class Agent {
 public:
  static std::unique_ptr<Agent> New(Deps deps);
  ~Agent();

  // Runs until ctx ends (nil) or the listener fails.
  [[nodiscard]] Status Run(const Context& ctx);

  void requestBeat();
  std::pair<Duration, bool> brokerClockOffset() const;
  bool metricsEnabled() const;

  // Result queue; callable from any task.
  void appendResult(broker::CommandResult r);
  std::vector<broker::CommandResult> snapshotResults() const;
  void removeSentResults(size_t count);

  // Diagnostics in-flight bookkeeping (results lock).
  bool claimDiagInflight(const std::string& bundleID);
  void releaseDiagInflight(const std::string& bundleID);

  // Policies.
  void applyAgentPolicies(const std::optional<JsonMap>& m);
  JsonMap appliedPoliciesMap() const;
  agentPolicies currentPolicies() const;
  void syncConfig(const Context& ctx, int64_t remoteRevision);
  void updateCredentials(const std::string& token);
  int64_t configRevision() const { return configRevision_; }

  // Commands.
  void handleCommand(const Context& ctx, const broker::AgentCommand& cmd);
  bool isCommandAllowed(const std::string& type) const;

  // One heartbeat cycle.
  void handleHeartbeat(const Context& ctx);
  void sendOfflineHeartbeat();

  // Session observation.
  void handleSessionEvent(const tqservice::SessionEvent& ev);
  std::optional<tqservice::SessionEvent> currentSession() const;
  void clearSessionIf(const std::string& sessionID);
  LocalObservation observeLocal();
  void reconcileSessionLiveness(const LocalObservation& obs);
  broker::LocalStreams localStreamsReport(const LocalObservation& obs) const;
  std::optional<broker::SessionInfo> sessionReport() const;
  std::optional<broker::SessionProbeResult> sessionProbeReport() const;
  std::optional<broker::SessionProbeResult> runSessionProbe(const std::optional<broker::SessionProbeRequest>& req);
  void ackTerminalReport(const std::string& reportID);
  void setSession(const tqservice::SessionEvent& ev);
  std::pair<bool, std::string> ownerDesktopGone(const tqservice::SessionEvent& ev);
  void dropStaleSession(const tqservice::SessionEvent& ev, const std::string& reason, size_t liveCount);
  void loadTerminalReport();

  // Persisted session identity (errors are logged, never returned).
  std::optional<sessionIdentity> loadIdentity() const;
  void persistIdentity(const tqservice::SessionEvent& ev);
  void clearIdentity();
  bool persistUsable(const std::optional<sessionIdentity>& rec, const std::vector<LocalSession>& live,
                     const std::optional<Error>& liveErr) const;

  // Desktop readiness and its watch.
  desktopready::Report collectDesktopReadiness(bool serviceReachable);
  void kickReadinessWatch(const Context& ctx, const std::optional<desktopready::Report>& report);
  bool readinessWatching() const;

  // Current ticker period (for tests and logs).
  Duration heartbeatPeriod() const;
  const std::string& manifestSentSig() const { return manifestSentSig_; }

 private:
  explicit Agent(Deps deps);
  void executeRestartTQService(const Context& ctx, broker::CommandResult& result);
  void persistAgentPolicies(const agentPolicies& p);
  Clock::time_point now() const;
  bool persistTerminalReportLocked();
  void watchReadiness(const Context& ctx);
  void stopReadinessWatch();

  Options opts_;
  std::shared_ptr<BrokerAPI> broker_;
  std::shared_ptr<EventListener> listener_;
  std::shared_ptr<TQServiceAPI> tq_;
  std::shared_ptr<CredentialStore> creds_;
  log::Logger logger_;
  std::shared_ptr<log::LevelVar> levelVar_;
  Hooks hooks_;

  SteadyClock::time_point startedAt_;

  // Run-loop state.
  int64_t configRevision_ = 0;
  mutable std::mutex policiesMu_;  // agentPolicies is replaced whole; diagnostics reads it
  agentPolicies policies_;
  std::unique_ptr<Ticker> ticker_;
  mutable std::mutex tickerMu_;
  Duration tickerPeriod_{0};
  Channel<int> beatNow_{1};
  std::mutex kickMu_;
  std::optional<SteadyClock::time_point> lastBeatKick_;
  std::string manifestSentSig_;
  std::string lastStreamInvNote_;
  std::optional<JsonMap> pendingPeripheralAck_;

  // Session lock.
  mutable std::mutex sessionMu_;
  std::optional<tqservice::SessionEvent> session_;
  uint64_t sessionGeneration_ = 0;
  std::optional<broker::SessionInfo> pendingTerminal_;
  std::optional<broker::SessionProbeResult> pendingSessionProbe_;

  std::shared_ptr<const tqservice::LocalProbe> probe_;
  std::optional<identityStore> identity_;  // absent without a data directory

  // Readiness lock.
  mutable std::mutex readinessMu_;
  std::shared_ptr<desktopready::Collector> readiness_;
  bool readinessWatching_ = false;
  std::thread readinessThread_;
  CancelFunc readinessCancel_;

  // Results lock.
  mutable std::mutex resultsMu_;
  std::vector<broker::CommandResult> commandResults_;
  std::set<std::string> inflightDiag_;
  std::vector<broker::UpdateReport> pendingCompReports_;
};

}  // namespace tq::agent
