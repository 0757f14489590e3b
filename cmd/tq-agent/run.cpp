/*
 * Builds and runs the agent for the run command. RunCommand hands an AgentApp to
 * servicehost::RunApp together with the stop limit. Run relies on state that Initialize sets
 * (cfg_, plat_, logger_, level_, notify_), so Initialize must succeed first. Initialize loads
 * config, creates the platform and its directories, starts logging and recovers the current
 * binary. Run obtains enrollment credentials, creates the broker, listener and tq-service clients,
 * and wires them together with session stops, SSO delivery, metrics, updates and diagnostics into
 * agent::Deps before running the Agent. The small port classes adapt concrete services to the
 * interfaces the agent calls.
 */
#include "cmd/tq-agent/run.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cmd/tq-agent/run_host.h"
#include "internal/agent/adapters.h"
#include "internal/agent/agent.h"
#include "internal/agent/local_wiring.h"
#include "internal/agent/peripherals.h"
#include "internal/agent/stop_wiring.h"
#include "internal/agent/update_orchestration.h"
#include "internal/base/fs.h"
#include "internal/base/version.h"
#include "internal/broker/client.h"
#include "internal/compinstall/compinstall.h"
#include "internal/config/config.h"
#include "internal/enrollment/enrollment.h"
#include "internal/enrollment/procedure.h"
#include "internal/http/http.h"
#include "internal/manifest/manifest.h"
#include "internal/servicehost/app.h"
#include "internal/servicehost/broker_url.h"
#include "internal/servicehost/recovery.h"
#include "internal/servicehost/run_logger.h"
#include "internal/servicehost/sd_notify.h"
#include "internal/ssodelivery/artifacts.h"
#include "internal/streamingmetrics/clients.h"
#include "internal/streamingmetrics/poller.h"
#include "internal/tqservice/client.h"
#include "internal/tqservice/listener.h"

namespace tq::cli {

namespace {

// The agent's SSO port over the delivery after each heartbeat.
class SsoPort final : public agent::SSOArtifacts {
 public:
  explicit SsoPort(std::shared_ptr<ssodelivery::ArtifactDelivery> d) : d_(std::move(d)) {}
  // Passes vmID and kid unchanged to the delivery after each heartbeat.
  void deliver(const Context& ctx, const std::string& vmID, const std::string& kid) override {
    d_->AfterHeartbeat(ctx, vmID, kid);
  }

 private:
  std::shared_ptr<ssodelivery::ArtifactDelivery> d_;
};

// The agent's streaming-metrics port over the poller.
class MetricsPort final : public agent::StreamingMetrics {
 public:
  explicit MetricsPort(std::shared_ptr<streamingmetrics::Poller> p) : p_(std::move(p)) {}
  // run starts the poller on the agent's context; setEnabled toggles it without restarting it.
  void run(const Context& ctx) override { p_->Start(ctx); }
  void setEnabled(bool enabled) override { p_->SetEnabled(enabled); }

 private:
  std::shared_ptr<streamingmetrics::Poller> p_;
};

// Managed self-update: checks through the broker, state beside the data,
// the guard started through the service manager.
std::shared_ptr<agent::UpdateOrchestration> newManagedUpdates(std::shared_ptr<const platform::Platform> plat,
                                                              std::shared_ptr<platform::ServiceControl> services,
                                                              std::shared_ptr<agent::CredentialStore> store,
                                                              std::shared_ptr<broker::Client> client,
                                                              const std::string& version, const log::Logger& logger) {
  // Only the Updater gets the "updater"-tagged logger; ManagedUpdates itself logs with the logger
  // it was given.
  auto updLogger = logger.With("component", "updater");
  updater::UpdaterOptions uo;
  uo.versionsDir = plat->VersionsDir();
  uo.binaryName = plat->VersionedBinaryName();
  uo.client = updater::BrokerReleaseSource(client);
  // The Updater and ManagedUpdates each get their own state store, both created over the same
  // DataDir.
  uo.state = updater::NewStateStore(plat->DataDir());
  uo.currentVersion = version;
  uo.logger = updLogger;
  agent::ManagedUpdatesOptions mo;
  mo.plat = plat;
  mo.services = services;
  mo.credentials = store;
  mo.updater = std::make_shared<updater::Updater>(std::move(uo));
  mo.state = updater::NewStateStore(plat->DataDir());
  mo.command = updater::NewCommandStore(plat->DataDir());
  mo.version = version;
  mo.logger = logger;
  return std::make_shared<agent::ManagedUpdates>(std::move(mo));
}

// The clients and endpoints the agent is built from.
struct AgentEndpoints {
  std::string brokerURL;
  std::shared_ptr<broker::Client> client;
  std::shared_ptr<tqservice::SessionQueue> queue;
  std::shared_ptr<tqservice::Listener> listener;
  std::shared_ptr<tqservice::Client> tq;
};

// `tq-agent run` as a program mode: Initialize brings the host up
// (configuration, directories, logging, binary recovery), Run obtains the
// identity, assembles the agent and runs it until stopped.
class AgentApp final : public servicehost::App {
 public:
  explicit AgentApp(std::string configPath) : configPath_(std::move(configPath)) {}

  Status Initialize() override {
    // The order matters: the log directory comes from the platform and the log level and format
    // come from the config, so both must exist before startLogging. Either failure returns early
    // with nothing logged to file.
    TQ_TRY(loadConfig());
    TQ_TRY(openPlatform());
    startLogging();
    // Runs after logging starts, so the recovery can report through logger_.
    servicehost::recoverCurrentIfMissing(*plat_, logger_);
    return Ok();
  }

  Status Run(const Context& ctx) override {
    bool stopped = false;
    // obtainCredentials sets stopped when it gave up because of a stop, which the check below
    // treats as a normal exit rather than a failure.
    auto creds = enrollment::obtainCredentials(ctx, *plat_, logger_, configPath_, stopped);
    if (!creds) {
      if (stopped) return Ok();
      return Fail(creds.error());
    }
    TQ_ASSIGN_OR_RETURN(auto ends, connect(*creds));
    return runAgent(ctx, *creds, ends);
  }

 private:
  Status loadConfig() {
    auto loaded = config::Load(configPath_);
    if (!loaded) return Fail(Wrap(loaded.error(), "loading config"));
    cfg_ = std::move(*loaded);
    // Load has already succeeded here, so a missing file does not fail; it only triggers the
    // warning in startLogging.
    configAbsent_ = !Exists(configPath_);
    return Ok();
  }

  Status openPlatform() {
    services_ = platform::NewServiceControl();
    // The platform gets the same ServiceControl that managed updates and the tq-service restart
    // use later.
    plat_ = platform::NewPlatform({}, services_);
    if (auto st = plat_->EnsureDirectories(); !st) return Fail(Wrap(st.error(), "creating directories"));
    return Ok();
  }

  void startLogging() {
    auto rl = servicehost::BuildRunLogger(cfg_.Logging.Level, cfg_.Logging.Format, plat_->LogDir());
    logger_ = rl.logger;
    level_ = rl.level;
    if (configAbsent_) {
      logger_.Warn(
          "config file not found — using built-in defaults (broker URL comes from credentials.json; config.yaml is "
          "an optional override)",
          "path", configPath_);
    }
    // FloorHeartbeatInterval returns a value only when it had to raise the configured interval,
    // and that value is the one logged.
    if (auto given = config::FloorHeartbeatInterval(cfg_)) {
      logger_.Warn("agent.heartbeat_interval below 1s — using 1s", "configured", *given);
    }
    // Recorded here and passed to the agent later as options.serviceNotify.
    notify_ = servicehost::sdNotifyAvailable();
    if (!notify_) logger_.Debug("sd_notify not available on this platform");
  }

  Result<AgentEndpoints> connect(const enrollment::Credentials& creds) {
    AgentEndpoints e;
    // The choice between the credentials' URL and the config's URL, including the placeholder
    // check, is made inside chooseBrokerURL.
    e.brokerURL =
        servicehost::chooseBrokerURL(creds.ServerURL, cfg_.Server.URL, config::IsPlaceholderBrokerURL, logger_);
    auto client = broker::Client::NewClient(
        e.brokerURL, servicehost::effectiveBrokerCA(cfg_.Server.CACert, plat_->DataDir()), cfg_.Server.Proxy, logger_);
    if (!client) return Fail(Wrap(client.error(), "creating broker client"));
    e.client = *client;

    e.queue = tqservice::NewSessionQueue();
    e.listener =
        std::make_shared<tqservice::Listener>(fmt::format("{}:{}", cfg_.Agent.ListenAddress, cfg_.Agent.ListenPort),
                                              e.queue, logger_.With("component", "listener"));

    auto transport = tqservice::NewTransport(cfg_.TQService.Address);
    // A transport error stops the run before any agent part is built.
    if (!transport) return Fail(Wrap(transport.error(), "creating tq-service client"));
    e.tq = std::make_shared<tqservice::Client>(cfg_.TQService.Address, cfg_.TQService.Port, *transport);
    return e;
  }

  Status runAgent(const Context& ctx, const enrollment::Credentials& creds, const AgentEndpoints& e) {
    // Local copies let the lambdas below capture shared_ptrs and the config by value;
    // deps.manifest therefore keeps its own copy of the config as loaded at startup.
    const config::Config& cfg = cfg_;
    const log::Logger& logger = logger_;
    auto plat = plat_;
    auto services = services_;
    auto client = e.client;
    auto queue = e.queue;
    auto listener = e.listener;
    auto tq = e.tq;
    const std::string version(AgentVersion());
    // The manifest then reports the same version the agent is given in its options.
    manifest::SetAgentVersion(version);

    auto store = agent::NewCredentialFileStore(plat);
    auto brokerAPI = agent::NewBrokerAPI(client);
    auto probe = agent::newProcProbe();
    // The session state first, then the stop procedure and its timers on it,
    // then the agent.
    auto session = std::make_shared<agent::SessionState>(plat->DataDir(), logger);
    auto stops = std::make_shared<agent::SessionStopService>(
        agent::SessionStopService::Options{.session = session,
                                           .service = std::make_shared<tqservice::ClientStopService>(tq),
                                           .probe = probe,
                                           .brokerClockOffset = [brokerAPI] { return brokerAPI->ClockOffset(); },
                                           .xorgKiller = agent::killXorgOnDisplay,
                                           .logger = logger});
    auto ssoLogger = logger.With("component", "sso-delivery");
    auto sso = std::make_shared<ssodelivery::ArtifactDelivery>(
        std::make_shared<ssodelivery::BrokerJWKS>(client), ssoLogger,
        [store, ssoLogger](const std::string& vmID) { ssodelivery::PersistVMIDInto(*store, vmID, ssoLogger); });

    agent::Deps deps;
    deps.options.version = version;
    deps.options.heartbeatInterval = cfg.Agent.HeartbeatInterval;
    deps.options.listenAddress = cfg.Agent.ListenAddress;
    deps.options.listenPort = cfg.Agent.ListenPort;
    deps.options.manifestSig = std::string(manifest::CompiledSignature());
    deps.options.serviceNotify = notify_;
    deps.broker = brokerAPI;
    deps.listener = agent::NewEventListener(listener, queue);
    deps.tq = agent::NewTQServiceAPI(tq);
    deps.credentials = store;
    deps.logger = logger;
    deps.levelVar = level_;
    deps.probe = probe;
    deps.session = session;
    deps.collectMetrics = agent::collectSystemMetrics;
    // Captures the ServiceControl shared_ptr, keeping it alive for as long as the agent holds the
    // callback.
    deps.restartTQService = [services](const Context& c) { return agent::RestartTQService(c, *services); };
    deps.ensureSSOEnabled = compinstall::EnsureSSOEnabled;
    deps.ensureServerDir = compinstall::EnsureServerDir;
    deps.streamingServerActive = [probe] { return compinstall::StreamingServerRunning(probe.get()); };
    // Rebuilt on every call from the captured config and the platform's data and log directories;
    // an error from Map() is returned to the caller.
    deps.manifest = [cfg, plat]() -> Result<agent::ManifestPayload> {
      manifest::PlatformDirs dirs{plat->DataDir(), plat->LogDir()};
      auto m = manifest::Current(&cfg, &dirs);
      TQ_ASSIGN_OR_RETURN(auto obj, m.Map());
      return agent::ManifestPayload{std::move(obj), std::to_string(m.ManifestVersion)};
    };
    deps.sso = std::make_shared<SsoPort>(sso);
    deps.secretSocket = newSecretSocket(cfg, client, logger);
    deps.sessionStop = stops;
    deps.peripherals =
        std::make_shared<agent::PeripheralReconciler>(agent::NewPolicyTable(tq), logger.With("component", "agent"));
    deps.streamingMetrics = std::make_shared<MetricsPort>(std::make_shared<streamingmetrics::Poller>(
        streamingmetrics::Config{.Interval = cfg.Agent.MetricsPollInterval,
                                 .RecoverySeconds = cfg.Agent.MetricsRecoverySeconds,
                                 .BufferSize = cfg.Agent.MetricsBufferSize},
        streamingmetrics::NewTQSClient(tq), streamingmetrics::NewBrokerSink(client), logger));
    deps.updates = newManagedUpdates(plat, services, store, client, version, logger);
    // The applied policies come from the agent built below; collections only
    // start from its run loop, after it exists.
    auto policiesOf = std::make_shared<std::atomic<agent::Agent*>>(nullptr);
    deps.diagnostics = newDiagnostics(cfg, plat, logger, version, client, policiesOf);

    auto a = agent::Agent::New(std::move(deps));
    // Stores a raw pointer; the Agent stays owned by a, which lives until runAgent returns.
    policiesOf->store(a.get());
    logger.Info("starting tq-agent", "version", version, "config", configPath_, "broker", e.brokerURL, "agent_id",
                creds.AgentID);
    // An error from the agent's run is wrapped with "agent run"; a clean return ends Run with Ok.
    if (auto st = a->Run(ctx); !st) return Fail(Wrap(st.error(), "agent run"));
    return Ok();
  }

  const std::string configPath_;
  config::Config cfg_;
  bool configAbsent_ = false;
  std::shared_ptr<platform::ServiceControl> services_;
  std::shared_ptr<const platform::Platform> plat_;
  log::Logger logger_ = log::Default();
  std::shared_ptr<log::LevelVar> level_;
  bool notify_ = false;
};

}  // namespace

Command RunCommand() {
  Command c;
  c.text = texts::kRun;
  // The process keeps SIGINT and SIGTERM blocked for this command, so the host can receive stop
  // requests while the agent runs.
  c.keepsSignalsBlocked = true;
  c.body = [](const Invocation& inv) -> Result<int> {
    // Each invocation builds a new AgentApp from the parsed --config path, and the agent gets
    // kStopLimit (20 seconds) to end its run after a stop.
    return servicehost::RunApp(std::make_shared<AgentApp>(inv.configPath),
                               {.stopLimit = kStopLimit, .logger = log::Default(), .serviceName = "tq-agent"});
  };
  return c;
}

}  // namespace tq::cli
