#include "cmd/tq-agent/run.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/tq-agent/enroll.h"
#include "cmd/tq-agent/runhost.h"
#include "internal/agent/adapters.h"
#include "internal/agent/agent.h"
#include "internal/agent/local_wiring.h"
#include "internal/agent/stop_wiring.h"
#include "internal/broker/client.h"
#include "internal/config/config.h"
#include "internal/enrollment/enrollment.h"
#include "internal/http/http.h"
#include "internal/manifest/manifest.h"
#include "internal/ssodelivery/ssodelivery.h"
#include "internal/tqservice/client.h"
#include "internal/tqservice/listener.h"
#include "internal/updater/state_store.h"

#ifndef TQ_VERSION
#define TQ_VERSION "dev"
#endif

namespace tq::cli {

namespace {

bool notifySocketSet() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

bool fileAbsent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

class brokerJWKS final : public ssodelivery::JWKSFetcher {
 public:
  explicit brokerJWKS(std::shared_ptr<broker::Client> c) : c_(std::move(c)) {}
  Result<std::string> FetchJWKS(const Context& ctx) override { return c_->FetchJWKS(ctx); }

 private:
  std::shared_ptr<broker::Client> c_;
};

// The running agent's SSO artifact delivery after start and after every
// heartbeat: the vmid file once per new id, and the key-set cache refreshed
// when stale or when the broker names a new signing key.
class ssoArtifacts {
 public:
  ssoArtifacts(std::shared_ptr<broker::Client> client, std::shared_ptr<agent::CredentialStore> creds,
               log::Logger logger)
      : creds_(std::move(creds)),
        logger_(logger.With("component", "sso-delivery")),
        deliverer_(ssodelivery::NewDeliverer(std::make_shared<brokerJWKS>(std::move(client)), std::chrono::minutes(30),
                                             logger_)) {}

  void deliver(const Context& ctx, const std::string& vmID, const std::string& kid) {
    if (!vmID.empty() && vmID != lastDeliveredVMID_) {
      persistVMID(vmID);
      auto wrote = ssodelivery::WriteVMID(vmID);
      if (!wrote) {
        logger_.Warn("SSO S2a: writing vmid file failed", "error", wrote.error());
      } else {
        lastDeliveredVMID_ = vmID;
        if (*wrote) logger_.Info("SSO S2a: vmid delivered to VM", "path", ssodelivery::VMIDFilePath(), "vm_id", vmID);
      }
    }
    bool forced = deliverer_->KidChanged(kid);
    if (auto st = deliverer_->EnsureJWKS(ctx, forced); !st) {
      logger_.Debug("SSO S2a: JWKS refresh skipped/failed", "forced", forced, "error", st.error());
    } else if (forced) {
      logger_.Info("SSO S2a: forced JWKS refresh on signing-key rotation", "broker_kid", kid);
    }
  }

 private:
  void persistVMID(const std::string& vmID) {
    auto c = creds_->Load();
    if (!c) {
      logger_.Warn("SSO S2a: persisting vm_id: load credentials failed", "error", c.error());
      return;
    }
    if (c->VMID == vmID) return;
    c->VMID = vmID;
    if (auto st = creds_->SaveIfCurrent(*c); !st) {
      logger_.Warn("SSO S2a: persisting vm_id: save credentials failed", "error", st.error());
    }
  }

  std::shared_ptr<agent::CredentialStore> creds_;
  log::Logger logger_;
  std::unique_ptr<ssodelivery::Deliverer> deliverer_;
  std::string lastDeliveredVMID_;
};

// Start/stop adapter between the host and the run task.
class agentRunner {
 public:
  explicit agentRunner(std::function<Status(const Context&)> loop) : loop_(std::move(loop)) {}

  void start(const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    {
      std::lock_guard lk(mu_);
      cancel_ = cancel;
    }
    // The task owns what it touches, so an abandoned stop leaves nothing
    // dangling behind it.
    std::thread([loop = loop_, done = done_, ctx = ctx] {
      auto st = loop(ctx);
      (void)done->TrySend(st ? nullptr : std::make_shared<const Error>(st.error()));
    }).detach();
  }

  Status stop() {
    CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      cancel = cancel_;
    }
    if (cancel) cancel();
    auto got = done_->Recv(Context::Background());
    finished_->store(true);
    if (!got) return Fail(got.error());
    if (*got) return Fail(**got);
    return Ok();
  }

  std::shared_ptr<std::atomic<bool>> finished() const { return finished_; }

 private:
  std::function<Status(const Context&)> loop_;
  // The run's error, null for a clean end (see stopWithin on why not Status).
  std::shared_ptr<Channel<std::shared_ptr<const Error>>> done_ =
      std::make_shared<Channel<std::shared_ptr<const Error>>>(1);
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  CancelFunc cancel_;
};

Result<enrollment::Credentials> obtainCredentials(const Context& ctx, const platform::Platform& plat,
                                                  const log::Logger& logger, const std::string& configPath,
                                                  bool& stopped) {
  if (auto c = enrollment::Load(plat)) return c;
  if (auto boot = enrollment::LoadBootstrap()) {
    logger.Info("bootstrap: enrolling from enrollment.json", "broker_identity", boot->BrokerIdentity, "server",
                boot->BrokerURL);
    auto st = bootstrapEnrollRetry(
        ctx, logger, [&](const Context& actx) { return bootstrapEnroll(actx, plat, logger, configPath, *boot); });
    if (!st) {
      logger.Info("agent stopped during bootstrap enrollment", "reason", st.error());
      stopped = true;
      return Fail(st.error());
    }
    (void)enrollment::RemoveBootstrap();
    if (auto c = enrollment::Load(plat)) return c;
  }
  EnrollmentSource src;
  src.loadCredentials = [&]() -> Result<std::string> {
    TQ_ASSIGN_OR_RETURN(auto c, enrollment::Load(plat));
    return c.AgentID;
  };
  src.loadBootstrap = [&]() -> Result<std::pair<std::string, std::string>> {
    TQ_ASSIGN_OR_RETURN(auto b, enrollment::LoadBootstrap());
    return std::pair{b.BrokerIdentity, b.BrokerURL};
  };
  src.bootstrapEnroll = [&](const Context& actx) -> Status {
    TQ_ASSIGN_OR_RETURN(auto b, enrollment::LoadBootstrap());
    return bootstrapEnroll(actx, plat, logger, configPath, b);
  };
  src.removeBootstrap = [] { (void)enrollment::RemoveBootstrap(); };
  for (;;) {
    auto id = waitForEnrollment(ctx, logger, src);
    if (!id) {
      logger.Info("agent stopped while waiting for enrollment", "reason", id.error());
      stopped = true;
      return Fail(id.error());
    }
    // The wait saw a loadable file; read it whole.
    if (auto c = enrollment::Load(plat)) return c;
  }
}

}  // namespace

void recoverCurrentIfMissing(const platform::Platform& plat, const log::Logger& logger) {
  std::string fallback;
  if (auto st = updater::NewStateStore(plat.DataDir()).Load()) {
    fallback = !st->LastApplied.empty() ? st->LastApplied : st->CurrentVersion;
  }
  auto restored = plat.RecoverCurrentIfMissing(fallback);
  if (!restored) {
    logger.Warn("startup recovery of current binary failed", "fallback_version", fallback, "error", restored.error());
  } else if (*restored) {
    logger.Warn("startup recovery: current binary was missing, restored from versions store", "fallback_version",
                fallback);
  }
}

Status runAgentLoop(const Context& ctx, const std::string& configPath) {
  auto loaded = config::Load(configPath);
  if (!loaded) return Fail(Wrap(loaded.error(), "loading config"));
  const config::Config cfg = std::move(*loaded);
  const bool configAbsent = fileAbsent(configPath);

  std::shared_ptr<platform::ServiceControl> services = platform::NewServiceControl();
  auto plat = platform::NewPlatform({}, services);
  if (auto st = plat->EnsureDirectories(); !st) return Fail(Wrap(st.error(), "creating directories"));

  auto rl = log::BuildRunLogger(cfg.Logging.Level, cfg.Logging.Format, plat->LogDir());
  const log::Logger logger = rl.logger;
  if (configAbsent) {
    logger.Warn(
        "config file not found — using built-in defaults (broker URL comes from credentials.json; config.yaml is "
        "an optional override)",
        "path", configPath);
  }
  const bool notify = notifySocketSet();
  if (!notify) logger.Debug("sd_notify not available on this platform");

  recoverCurrentIfMissing(*plat, logger);

  bool stopped = false;
  auto creds = obtainCredentials(ctx, *plat, logger, configPath, stopped);
  if (!creds) {
    if (stopped) return Ok();
    return Fail(creds.error());
  }

  std::string brokerURL = chooseBrokerURL(creds->ServerURL, cfg.Server.URL, config::IsPlaceholderBrokerURL, logger);
  auto client = broker::Client::NewClient(brokerURL, cfg.Server.CACert, cfg.Server.Proxy, logger);
  if (!client) return Fail(Wrap(client.error(), "creating broker client"));

  auto queue = tqservice::NewSessionQueue();
  auto listener = std::make_shared<tqservice::Listener>(
      fmt::format("{}:{}", cfg.Agent.ListenAddress, cfg.Agent.ListenPort), queue, logger.With("component", "listener"));

  auto transport = http::Transport::New({});
  if (!transport) return Fail(Wrap(transport.error(), "creating tq-service client"));
  auto tq = std::make_shared<tqservice::Client>(cfg.TQService.Address, cfg.TQService.Port, *transport);

  const std::string version = TQ_VERSION;
  manifest::SetAgentVersion(version);

  auto store = agent::NewCredentialFileStore(plat);
  auto brokerAPI = agent::NewBrokerAPI(*client);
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
  // vmid and key-set delivery through the host's SSO artifacts.
  struct SSODelivery final : agent::SSOArtifacts {
    std::shared_ptr<ssoArtifacts> sso;
    explicit SSODelivery(std::shared_ptr<ssoArtifacts> s) : sso(std::move(s)) {}
    void deliver(const Context& c, const std::string& vmID, const std::string& kid) override {
      sso->deliver(c, vmID, kid);
    }
  };

  agent::Deps deps;
  deps.options.version = version;
  deps.options.heartbeatInterval = cfg.Agent.HeartbeatInterval;
  deps.options.listenAddress = cfg.Agent.ListenAddress;
  deps.options.listenPort = cfg.Agent.ListenPort;
  deps.options.manifestSig = std::string(manifest::CompiledSignature());
  deps.options.serviceNotify = notify;
  deps.broker = brokerAPI;
  deps.listener = agent::NewEventListener(listener, queue);
  deps.tq = agent::NewTQServiceAPI(tq);
  deps.credentials = store;
  deps.logger = logger;
  deps.levelVar = rl.level;
  deps.probe = probe;
  deps.session = session;
  deps.collectMetrics = agent::collectSystemMetrics;
  deps.restartTQService = [services](const Context& c) { return agent::RestartTQService(c, *services); };
  deps.manifest = [cfg, plat]() -> Result<agent::ManifestPayload> {
    manifest::PlatformDirs dirs{plat->DataDir(), plat->LogDir()};
    auto m = manifest::Current(&cfg, &dirs);
    TQ_ASSIGN_OR_RETURN(auto obj, m.Map());
    return agent::ManifestPayload{std::move(obj), std::to_string(m.ManifestVersion)};
  };
  deps.sso = std::make_shared<SSODelivery>(std::make_shared<ssoArtifacts>(*client, store, logger));
  deps.sessionStop = stops;

  auto a = agent::Agent::New(std::move(deps));
  logger.Info("starting tq-agent", "version", version, "config", configPath, "broker", brokerURL, "agent_id",
              creds->AgentID);
  if (auto st = a->Run(ctx); !st) return Fail(Wrap(st.error(), "agent run"));
  return Ok();
}

Command RunCommand() {
  Command c;
  c.text = texts::kRun;
  c.keepsSignalsBlocked = true;
  c.body = [](const Invocation& inv) -> Result<int> {
    // Foreground (and systemd, which stops with SIGTERM): the run ends on
    // SIGINT or SIGTERM.
    Context sigCtx = WithSignals(Context::Background());
    std::string configPath = inv.configPath;
    agentRunner runner([configPath](const Context& ctx) { return runAgentLoop(ctx, configPath); });
    runner.start(sigCtx);
    if (notifySocketSet()) (void)sdNotify("READY=1");
    sigCtx.Wait();
    if (notifySocketSet()) (void)sdNotify("STOPPING=1");
    auto finished = runner.finished();
    auto st = stopWithin([&runner] { return runner.stop(); }, kStopLimit, log::Default());
    if (!finished->load()) {
      // The run task is still busy; leave without tearing down what it uses.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    TQ_TRY(st);
    return 0;
  };
  return c;
}

}  // namespace tq::cli
