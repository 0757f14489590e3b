#include "cmd/tq-agent/enroll.h"

#include <iostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cmd/tq-agent/runhost.h"
#include "internal/base/gofmt.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/http/http.h"
#include "internal/ssodelivery/ssodelivery.h"
#include "internal/tqservice/client.h"

namespace tq::cli {

namespace {

class brokerJWKS final : public ssodelivery::JWKSFetcher {
 public:
  explicit brokerJWKS(std::shared_ptr<broker::Client> c) : c_(std::move(c)) {}
  Result<std::string> FetchJWKS(const Context& ctx) override { return c_->FetchJWKS(ctx); }

 private:
  std::shared_ptr<broker::Client> c_;
};

class agentServiceControl final : public AgentService {
 public:
  explicit agentServiceControl(std::shared_ptr<platform::ServiceControl> s) : s_(std::move(s)) {}
  Result<AgentServiceStatus> Query(const Context& ctx, bool& notInstalled) override {
    auto st = s_->Query(ctx, platform::kAgentServiceName);
    if (!st) {
      notInstalled = Is(st.error(), platform::ErrServiceNotInstalled);
      return Fail(st.error());
    }
    return AgentServiceStatus{st->state, platform::scmStateName(st->state), st->win32ExitCode,
                              st->serviceSpecificExitCode};
  }
  Result<bool> Registered(const Context& ctx) override { return s_->Registered(ctx, platform::kAgentServiceName); }
  Status Start(const Context& ctx) override { return s_->Start(ctx, platform::kAgentServiceName); }
  Status Restart(const Context& ctx) override { return s_->Restart(ctx, platform::kAgentServiceName); }

 private:
  std::shared_ptr<platform::ServiceControl> s_;
};

OrderedJson osInfoObject(const std::map<std::string, std::string>& info) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : info) o[k] = v;
  return o;
}

}  // namespace

std::shared_ptr<AgentService> NewAgentService(std::shared_ptr<platform::ServiceControl> services) {
  return std::make_shared<agentServiceControl>(std::move(services));
}

ManifestPayload buildManifestPayload(const log::Logger& logger, const manifest::Manifest& m) {
  auto obj = m.Map();
  if (!obj) {
    logger.Warn("building manifest payload failed; enrolling without manifest", "error", obj.error());
    return {};
  }
  ManifestPayload p;
  p.object = std::move(*obj);
  p.signature = std::string(TrimSpace(manifest::CompiledSignature()));
  if (p.signature.empty()) {
    logger.Warn("manifest signature is empty (run 'tq-agent manifest-sign'); sending manifest unsigned");
  }
  return p;
}

void deliverSSOArtifacts(const Context& ctx, const log::Logger& logger, std::shared_ptr<broker::Client> client,
                         const std::string& vmID) {
  auto wrote = ssodelivery::WriteVMID(vmID);
  if (!wrote) {
    logger.Warn("SSO S2a: writing vmid file failed (heartbeat will retry)", "error", wrote.error());
  } else if (*wrote) {
    logger.Info("SSO S2a: wrote vmid file", "path", ssodelivery::VMIDFilePath(), "vm_id", vmID);
  }
  auto deliverer =
      ssodelivery::NewDeliverer(std::make_shared<brokerJWKS>(std::move(client)), std::chrono::minutes(30), logger);
  if (auto st = deliverer->EnsureJWKS(ctx, true); !st) {
    logger.Warn("SSO S2a: fetching JWKS cache failed (heartbeat will retry)", "error", st.error());
  }
}

Status doEnrollLocked(const Context& ctx, const platform::Platform& plat, const log::Logger& logger,
                      const std::string& configPath, const EnrollTarget& target) {
  config::Config cfg;
  if (auto loaded = config::Load(configPath)) {
    cfg = std::move(*loaded);
  } else {
    logger.Warn("config not found, using defaults", "path", configPath, "error", loaded.error());
    cfg = config::Default();
  }
  cfg.Server.URL = target.serverURL;
  if (!target.caPath.empty()) cfg.Server.CACert = target.caPath;

  if (auto st = plat.EnsureDirectories(); !st) return Fail(Wrap(st.error(), "creating directories"));
  auto hwID = plat.HardwareID();
  if (!hwID) return Fail(Wrap(hwID.error(), "reading hardware ID"));
  auto hostname = plat.Hostname();
  if (!hostname) return Fail(Wrap(hostname.error(), "reading hostname"));
  auto osInfo = plat.OSInfo();

  manifest::PlatformDirs dirs{plat.DataDir(), plat.LogDir()};
  auto m = manifest::Current(&cfg, &dirs);
  auto payload = buildManifestPayload(logger, m);

  logger.Info("enrolling agent", "server", cfg.Server.URL, "hw_id", *hwID, "hostname", *hostname, "broker_identity",
              target.brokerIdentity, "manifest_version", m.ManifestVersion, "manifest_signed",
              !payload.signature.empty());

  auto client = broker::Client::NewClient(cfg.Server.URL, cfg.Server.CACert, cfg.Server.Proxy, logger);
  if (!client) return Fail(Wrap(client.error(), "creating broker client"));

  // The TQ Service's state only shapes the readiness report; a silent
  // service degrades it and nothing else.
  if (auto transport = http::Transport::New({})) {
    tqservice::Client tq(cfg.TQService.Address, cfg.TQService.Port, *transport);
    auto [status, version] = tq.Status(ctx);
    logger.Debug("tq-service status at enrollment", "status", status, "version", version);
  }

  broker::EnrollRequest req;
  req.token = target.token;
  req.hw_id = *hwID;
  req.hostname = *hostname;
  req.vm_id = target.vmID;
  req.broker_identity = target.brokerIdentity;
  req.ip_address = detectIP(target.serverURL);
  req.os_info = osInfoObject(osInfo);
  req.manifest = payload.object;
  req.manifest_sig = payload.signature;

  auto resp = (*client)->Enroll(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "enrollment failed"));

  enrollment::Credentials creds;
  creds.UpdateInstanceID = resp->update_instance_id;
  creds.AgentID = resp->agent_id;
  creds.JWT = resp->jwt;
  creds.VMID = resp->vm_id;
  if (resp->config) creds.Config = *resp->config;
  creds.ServerURL = target.serverURL;
  creds.ConfigRevision = 0;
  if (auto st = enrollment::SaveRegistrationLocked(plat, creds); !st) {
    return Fail(Wrap(st.error(), "saving credentials"));
  }
  logger.Info("enrollment completed", "agent_id", creds.AgentID, "credentials_path", enrollment::CredentialsPath(plat),
              "vm_id", creds.VMID);

  deliverSSOArtifacts(ctx, logger, *client, resp->vm_id);
  return Ok();
}

Status bootstrapEnroll(const Context& ctx, const platform::Platform& plat, const log::Logger& logger,
                       const std::string& configPath, const enrollment::BootstrapFile& boot) {
  EnrollTarget target;
  target.serverURL = normalizeBrokerURL(boot.BrokerURL);
  target.token = boot.EnrollmentToken;
  target.brokerIdentity = boot.BrokerIdentity;
  if (!boot.BrokerCAPEM.empty()) {
    auto path = enrollment::WriteBrokerCA(plat, boot.BrokerCAPEM);
    if (!path) return Fail(Wrap(path.error(), "writing broker CA"));
    target.caPath = *path;
  }
  auto [bctx, cancel] = WithTimeout(ctx, kBootstrapEnrollDeadline);
  auto st = enrollment::WithIdentityLock(plat, [&] { return doEnrollLocked(bctx, plat, logger, configPath, target); });
  cancel();
  return st;
}

Status runEnroll(const std::string& configPath, const EnrollFlags& flags) {
  log::HandlerOptions ho;
  ho.level = std::make_shared<log::LevelVar>(log::Level::Info);
  log::Logger logger(log::NewTextHandler(log::StderrWriter(), ho));

  auto plat = platform::NewPlatform();
  EnrollTarget target;
  target.serverURL = flags.server;  // used as given: the operator's URL is not normalised
  target.token = flags.token;
  target.vmID = flags.vmID;
  // The marker lives in the data directory, which a first enrollment on a
  // fresh machine may have to create.
  if (auto st = plat->EnsureDirectories(); !st) return Fail(Wrap(st.error(), "creating directories"));
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kEnrollDeadline);
    auto st =
        enrollment::WithIdentityLock(*plat, [&] { return doEnrollLocked(ctx, *plat, logger, configPath, target); });
    cancel();
    TQ_TRY(st);
  }

  LivenessEnv env{.service = NewAgentService(platform::NewServiceControl()),
                  .logger = logger,
                  .out = &std::cout,
                  .err = &std::cerr,
                  .logDir = plat->LogDir()};
  return ensureServiceAfterEnroll(Context::Background(), env, flags.skipServiceCheck, flags.startTimeout);
}

Command EnrollCommand() {
  auto flags = std::make_shared<EnrollFlags>();
  auto timeoutText = std::make_shared<std::string>("1m0s");
  Command c;
  c.text = texts::kEnroll;
  c.addOptions = [flags, timeoutText](CLI::App& app) {
    app.add_option("--server", flags->server, "broker URL (required)")->required();
    app.add_option("--token", flags->token, "enrollment token UUID (required)")->required();
    app.add_option("--vm-id", flags->vmID, "explicit VM ID binding (optional)");
    app.add_flag("--skip-service-check", flags->skipServiceCheck,
                 "не проверять живость службы после enroll и не влиять на код возврата (прежнее best-effort "
                 "поведение)");
    app.add_option("--start-timeout", *timeoutText, "сколько ждать, пока служба tq-agent станет живой после enroll")
        ->type_name("duration")
        ->default_str("1m0s");
  };
  c.body = [flags, timeoutText](const Invocation& inv) -> Result<int> {
    auto d = ParseDuration(*timeoutText);
    if (!d) {
      return Fail(fmt::format("invalid argument {} for \"--start-timeout\" flag: {}", Quote(*timeoutText),
                              d.error().message()));
    }
    flags->startTimeout = *d;
    TQ_TRY(runEnroll(inv.configPath, *flags));
    return 0;
  };
  return c;
}

}  // namespace tq::cli
