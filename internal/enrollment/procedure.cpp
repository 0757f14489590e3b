/*
 * Runs agent enrollment and produces the credentials the agent starts with. obtainCredentials
 * first tries credentials.json, then an installer bootstrap file enrolled with retries, and
 * otherwise waits, with callbacks that re-read both files, until some enrollment leaves loadable
 * credentials. bootstrapEnroll writes the broker CA, then runs doEnrollLocked under the identity
 * marker within a deadline. doEnrollLocked gathers host facts, the manifest and a readiness
 * report, calls the broker and saves the returned identity before SSO artifact delivery starts.
 */
#include "internal/enrollment/procedure.h"

#include <map>
#include <utility>

#include "internal/base/text.h"
#include "internal/broker/client.h"
#include "internal/config/config.h"
#include "internal/desktopready/desktopready.h"
#include "internal/enrollment/local_ip.h"
#include "internal/enrollment/wait.h"
#include "internal/http/http.h"
#include "internal/servicehost/broker_url.h"
#include "internal/ssodelivery/artifacts.h"
#include "internal/tqservice/client.h"

namespace tq::enrollment {

namespace {

// std::map iterates in key order, so the object's members come out sorted by key.
OrderedJson osInfoObject(const std::map<std::string, std::string>& info) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : info) o[k] = v;
  return o;
}

}  // namespace

// A manifest that cannot be mapped yields an empty payload so enrollment still goes ahead; an
// empty compiled signature only sends the manifest unsigned.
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

// Expects the caller to hold the identity marker, since it saves with SaveRegistrationLocked; a
// missing or unreadable config falls back to defaults rather than failing.
Status doEnrollLocked(const Context& ctx, const platform::Platform& plat, const log::Logger& logger,
                      const std::string& configPath, const EnrollTarget& target) {
  config::Config cfg;
  if (auto loaded = config::Load(configPath)) {
    cfg = std::move(*loaded);
  } else {
    logger.Warn("config not found, using defaults", "path", configPath, "error", loaded.error());
    cfg = config::Default();
  }
  // The target's URL always overrides the config's, while its CA path overrides only when one was
  // written.
  cfg.Server.URL = target.serverURL;
  if (!target.caPath.empty()) cfg.Server.CACert = target.caPath;

  // Directory, hardware ID and hostname failures abort enrollment; OSInfo returns a value with no
  // failure case to check.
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
  std::string tqStatus;
  // When no transport can be made, tqStatus stays empty and readiness is collected as if the
  // service were not running.
  if (auto transport = tqservice::NewTransport(cfg.TQService.Address)) {
    tqservice::Client tq(cfg.TQService.Address, cfg.TQService.Port, *transport);
    auto [status, version] = tq.Status(ctx);
    logger.Debug("tq-service status at enrollment", "status", status, "version", version);
    tqStatus = status;
  }
  desktopready::Collector readiness(logger);
  auto readinessReport = readiness.Collect(tqStatus == "running");

  broker::EnrollRequest req;
  req.token = target.token;
  req.hw_id = *hwID;
  req.hostname = *hostname;
  req.vm_id = target.vmID;
  req.broker_identity = target.brokerIdentity;
  // The address is chosen toward the target URL, not the possibly different config URL.
  req.ip_address = detectIP(target.serverURL);
  req.os_info = osInfoObject(osInfo);
  req.manifest = payload.object;
  req.manifest_sig = payload.signature;
  req.desktop_readiness = desktopready::ToJSON(readinessReport);

  auto resp = (*client)->Enroll(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "enrollment failed"));

  // A fresh identity starts at revision 0, keeps the target's server URL rather than anything the
  // broker returned, and carries no policies until later saves add them.
  Credentials creds;
  creds.UpdateInstanceID = resp->update_instance_id;
  creds.AgentID = resp->agent_id;
  creds.JWT = resp->jwt;
  creds.VMID = resp->vm_id;
  if (resp->config) creds.Config = *resp->config;
  creds.ServerURL = target.serverURL;
  creds.ConfigRevision = 0;
  if (auto st = SaveRegistrationLocked(plat, creds); !st) {
    return Fail(Wrap(st.error(), "saving credentials"));
  }
  logger.Info("enrollment completed", "agent_id", creds.AgentID, "credentials_path", CredentialsPath(plat), "vm_id",
              creds.VMID);

  // Delivery starts only once the credentials are on disk, and the function returns Ok after it.
  ssodelivery::ArtifactDelivery(std::make_shared<ssodelivery::BrokerJWKS>(*client),
                                logger.With("component", "sso-delivery"))
      .AfterEnroll(ctx, resp->vm_id);
  return Ok();
}

// The CA is written before the lock so the marker covers only the broker exchange and the
// credentials write; the URL is normalized before use.
Status bootstrapEnroll(const Context& ctx, const platform::Platform& plat, const log::Logger& logger,
                       const std::string& configPath, const BootstrapFile& boot) {
  EnrollTarget target;
  target.serverURL = servicehost::normalizeBrokerURL(boot.BrokerURL);
  target.token = boot.EnrollmentToken;
  target.brokerIdentity = boot.BrokerIdentity;
  if (!boot.BrokerCAPEM.empty()) {
    auto path = WriteBrokerCA(plat, boot.BrokerCAPEM);
    if (!path) return Fail(Wrap(path.error(), "writing broker CA"));
    target.caPath = *path;
  }
  // The deadline bounds the whole locked enrollment; cancel runs on every path once
  // WithIdentityLock returns.
  auto [bctx, cancel] = WithTimeout(ctx, kBootstrapEnrollDeadline);
  auto st = WithIdentityLock(plat, [&] { return doEnrollLocked(bctx, plat, logger, configPath, target); });
  cancel();
  return st;
}

// stopped is set only when the context ended during bootstrap or waiting, telling the caller the
// failure came from a stop.
Result<Credentials> obtainCredentials(const Context& ctx, const platform::Platform& plat, const log::Logger& logger,
                                      const std::string& configPath, bool& stopped) {
  if (auto c = Load(plat)) return c;
  if (auto boot = LoadBootstrap()) {
    logger.Info("bootstrap: enrolling from enrollment.json", "broker_identity", boot->BrokerIdentity, "server",
                boot->BrokerURL);
    // bootstrapEnrollRetry keeps retrying; an error back from it is taken as the agent being
    // stopped.
    auto st = bootstrapEnrollRetry(
        ctx, logger, [&](const Context& actx) { return bootstrapEnroll(actx, plat, logger, configPath, *boot); });
    if (!st) {
      logger.Info("agent stopped during bootstrap enrollment", "reason", st.error());
      stopped = true;
      return Fail(st.error());
    }
    (void)RemoveBootstrap();
    if (auto c = Load(plat)) return c;
  }
  // Each callback reads its file afresh at every call, so enrollments done elsewhere while waiting
  // are seen.
  EnrollmentSource src;
  src.loadCredentials = [&]() -> Result<std::string> {
    TQ_ASSIGN_OR_RETURN(auto c, Load(plat));
    return c.AgentID;
  };
  src.loadBootstrap = [&]() -> Result<std::pair<std::string, std::string>> {
    TQ_ASSIGN_OR_RETURN(auto b, LoadBootstrap());
    return std::pair{b.BrokerIdentity, b.BrokerURL};
  };
  src.bootstrapEnroll = [&](const Context& actx) -> Status {
    TQ_ASSIGN_OR_RETURN(auto b, LoadBootstrap());
    return bootstrapEnroll(actx, plat, logger, configPath, b);
  };
  src.removeBootstrap = [] { (void)RemoveBootstrap(); };
  // The wait can report an identity whose full Load then fails; in that case the loop waits again
  // instead of returning.
  for (;;) {
    auto id = waitForEnrollment(ctx, logger, src);
    if (!id) {
      logger.Info("agent stopped while waiting for enrollment", "reason", id.error());
      stopped = true;
      return Fail(id.error());
    }
    // The wait saw a loadable file; read it whole.
    if (auto c = Load(plat)) return c;
  }
}

}  // namespace tq::enrollment
