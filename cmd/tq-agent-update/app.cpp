/*
 * Runs the update guard as a service-host app. Initialize builds the logger from the agent config,
 * creates the service control and the platform built on it, then calls
 * servicehost::recoverCurrentIfMissing. Run turns these into guard::Deps (state and command stores
 * in the platform's data directory, enrollment-based identity, a version runner and the optional
 * health probes), runs the guard until it returns, and then calls the done callback. The config is
 * loaded twice, once for logging and once for probes. A failed load never stops start-up: logging
 * stays at info-level text and the probes are left unset.
 */
#include "cmd/tq-agent-update/app.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/base/gostyle.h"
#include "internal/base/paths.h"
#include "internal/base/proc.h"
#include "internal/broker/client.h"
#include "internal/config/config.h"
#include "internal/enrollment/enrollment.h"
#include "internal/guard/guard.h"
#include "internal/http/http.h"
#include "internal/platform/platform.h"
#include "internal/platform/service_control.h"
#include "internal/servicehost/broker_url.h"
#include "internal/servicehost/recovery.h"
#include "internal/tqservice/client.h"
#include "internal/updater/state_store.h"

namespace tq::guardcmd {

namespace {

// If the config does not load, the logger writes info-level text to stderr. Only a level of
// exactly "debug" changes the level, and only a format of exactly "json" changes the format.
log::Logger buildLogger(const std::string& configPath) {
  log::HandlerOptions ho;
  auto level = std::make_shared<log::LevelVar>(log::Level::Info);
  bool json = false;
  if (auto cfg = config::Load(configPath)) {
    json = cfg->Logging.Format == "json";
    if (cfg->Logging.Level == "debug") level->Set(log::Level::Debug);
  }
  ho.level = level;
  auto h = json ? log::NewJSONHandler(log::StderrWriter(), ho) : log::NewTextHandler(log::StderrWriter(), ho);
  return log::Logger(h).With("process", "tq-agent-update");
}

// TQ_GUARD_TEST_HEALTH_GATE="<settle>,<interval>,<good>,<max>" shortens the
// health gate for end-to-end tests of rollbacks; anything that does not parse
// keeps the built-in gate. Only the testing build of the program reads it, so
// nothing in the environment can weaken the gate of a shipped guard.
std::optional<guard::HealthConfig> testHealthGate(const log::Logger& logger) {
  // An unset or empty variable gives no override, so the guard keeps its built-in gate.
  const char* v = std::getenv("TQ_GUARD_TEST_HEALTH_GATE");
  if (!v || !*v) return std::nullopt;
  std::vector<std::string> parts;
  std::string cur;
  // Splits on commas and keeps empty fields. "a,,b,c" gives four parts, the second of them empty,
  // and that part then fails to parse. A trailing comma adds a fifth, empty part, so the count
  // check rejects the value.
  for (const char* p = v;; ++p) {
    if (*p == ',' || *p == '\0') {
      parts.push_back(cur);
      cur.clear();
      if (!*p) break;
    } else {
      cur += *p;
    }
  }
  if (parts.size() != 4) return std::nullopt;
  auto settle = ParseDuration(parts[0]);
  auto interval = ParseDuration(parts[1]);
  // atoi returns 0 for text that is not a number, so a bad good count fails the good > 0 check. A
  // max below good is rejected because the gate could never collect enough good samples.
  int good = std::atoi(parts[2].c_str()), max = std::atoi(parts[3].c_str());
  if (!settle || !interval || good <= 0 || max < good) return std::nullopt;
  guard::HealthConfig c;
  c.settleDelay = *settle;
  c.sampleInterval = *interval;
  c.requiredGoodSamples = good;
  c.maxSamples = max;
  logger.Warn("health gate shortened for testing", "settle", parts[0], "interval", parts[1], "good", good, "max", max);
  return c;
}

class GuardApp final : public servicehost::App {
 public:
  GuardApp(std::string configPath, CancelFunc done, bool testHooks)
      : configPath_(std::move(configPath)), done_(std::move(done)), testHooks_(testHooks) {}

  // The logger is built first so the later steps can log. services_ is created before plat_
  // because the platform is built with it.
  Status Initialize() override {
    logger_ = buildLogger(configPath_);
    logger_.Info("tq-agent-update starting", "config", configPath_);
    services_ = platform::NewServiceControl();
    plat_ = platform::NewPlatform({}, services_);
    servicehost::recoverCurrentIfMissing(*plat_, logger_);
    return Ok();
  }

  // done_ runs whether the guard succeeded or failed. The finish line is logged only on success.
  Status Run(const Context& ctx) override {
    auto st = runGuard(ctx);
    if (st) logger_.Info("tq-agent-update finished");
    done_();
    return st;
  }

 private:
  Status runGuard(const Context& ctx) {
    guard::Deps d;
    d.plat = plat_;
    d.services = services_;
    d.state = updater::NewStateStore(plat_->DataDir());
    d.command = updater::NewCommandStore(plat_->DataDir());
    // The lambdas capture their own copy of the platform pointer, so they do not depend on this
    // object.
    auto plat = plat_;
    d.credentials = [plat]() -> Result<guard::Identity> {
      TQ_ASSIGN_OR_RETURN(auto c, enrollment::Load(*plat));
      return guard::Identity{c.AgentID, c.UpdateInstanceID};
    };
    d.registrationPending = [plat] { return enrollment::RegistrationPending(*plat); };
    // The version is the raw output of `binary --version`. A non-zero exit is returned as an
    // error, not as output.
    d.runVersion = [](const Context& c, const std::string& binary) -> Result<std::string> {
      TQ_ASSIGN_OR_RETURN(ProcessResult r, RunProcess(c, {binary, "--version"}));
      if (auto e = r.ExitError()) return Fail(*e);
      return r.output;
    };
    d.logger = logger_.With("component", "guard");
    // Without test hooks healthCfg is left unset, and the guard uses its default gate.
    if (testHooks_) d.healthCfg = testHealthGate(logger_);
    attachProbes(d);
    guard::Guard g(std::move(d));
    return g.Run(ctx);
  }

  // Each probe is set on d only if it can be built. The tq-service ping needs a transport for the
  // configured address. The broker ping needs enrollment credentials, a non-empty effective broker
  // URL and a client that builds.
  void attachProbes(guard::Deps& d) {
    auto cfg = config::Load(configPath_);
    if (!cfg) {
      logger_.Warn("tq-agent-update: cannot load config; health probes degraded", "error", cfg.error());
      return;
    }
    if (auto transport = tqservice::NewTransport(cfg->TQService.Address)) {
      auto tq = std::make_shared<tqservice::Client>(cfg->TQService.Address, cfg->TQService.Port, *transport);
      d.tqServicePing = [tq](const Context& c) { return tq->Ping(c); };
    }
    std::shared_ptr<broker::Client> client;
    if (auto creds = enrollment::Load(*plat_)) {
      // The URL is chosen from the enrolled server URL and the configured one, with placeholder
      // URLs checked. An empty result leaves the broker probe off.
      std::string url =
          servicehost::effectiveBrokerURL(creds->ServerURL, cfg->Server.URL, config::IsPlaceholderBrokerURL);
      if (!url.empty()) {
        auto c = broker::Client::NewClient(url, cfg->Server.CACert, cfg->Server.Proxy, logger_);
        if (!c) {
          logger_.Warn("tq-agent-update: building broker client failed; broker health-probe disabled", "error",
                       c.error());
        } else {
          client = *c;
          client->SetJWT(creds->JWT);
        }
      }
    }
    if (!client) {
      logger_.Info(
          "tq-agent-update: broker health-probe disabled (no credentials); relying on process + tq-service signals");
      return;
    }
    d.brokerPing = [client](const Context& c) { return client->Ping(c); };
  }

  const std::string configPath_;
  CancelFunc done_;
  const bool testHooks_;
  log::Logger logger_ = log::Default();
  std::shared_ptr<platform::ServiceControl> services_;
  std::shared_ptr<const platform::Platform> plat_;
};

}  // namespace

// An empty TQ_AGENT_CONFIG counts as unset and falls back to the default path.
std::string ConfigPath() {
  const char* v = std::getenv("TQ_AGENT_CONFIG");
  return v && *v ? std::string(v) : DefaultConfigPath();
}

std::shared_ptr<servicehost::App> NewGuardApp(std::string configPath, CancelFunc done, bool testHooks) {
  return std::make_shared<GuardApp>(std::move(configPath), std::move(done), testHooks);
}

}  // namespace tq::guardcmd
