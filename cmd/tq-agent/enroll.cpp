/*
 * Enrolls this machine with a broker and then checks that the agent's service comes up.
 * AgentServiceControl adapts the host's service control to the AgentService interface by fixing
 * every call to the agent's own service name. runEnroll creates the directories, runs the
 * enrollment procedure under the identity lock within kEnrollDeadline, and only after that
 * succeeds builds the liveness environment. EnrollCommand registers the flags into shared storage
 * that the command body reads after parsing.
 */
#include "cmd/tq-agent/enroll.h"

#include <iostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "internal/base/gostyle.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/enrollment/enrollment.h"
#include "internal/enrollment/procedure.h"

namespace tq::cli {

namespace {

class AgentServiceControl final : public AgentService {
 public:
  explicit AgentServiceControl(std::shared_ptr<platform::ServiceControl> s) : s_(std::move(s)) {}
  // The out-flag is written only when the query fails, so callers must initialise it. It becomes
  // true only for the not-installed error, which lets them tell a missing service from other query
  // failures.
  Result<AgentServiceStatus> Query(const Context& ctx, bool& notInstalled) override {
    auto st = s_->Query(ctx, platform::kAgentServiceName);
    if (!st) {
      notInstalled = Is(st.error(), platform::ErrServiceNotInstalled);
      return Fail(st.error());
    }
    // Carries both the raw state and its readable name, plus both exit codes, so a failed start
    // can be reported without another query.
    return AgentServiceStatus{st->state, platform::scmStateName(st->state), st->win32ExitCode,
                              st->serviceSpecificExitCode};
  }
  Result<bool> Registered(const Context& ctx) override { return s_->Registered(ctx, platform::kAgentServiceName); }
  Status Start(const Context& ctx) override { return s_->Start(ctx, platform::kAgentServiceName); }
  Status Restart(const Context& ctx) override { return s_->Restart(ctx, platform::kAgentServiceName); }

 private:
  std::shared_ptr<platform::ServiceControl> s_;
};

}  // namespace

std::shared_ptr<AgentService> NewAgentService(std::shared_ptr<platform::ServiceControl> services) {
  return std::make_shared<AgentServiceControl>(std::move(services));
}

Status runEnroll(const std::string& configPath, const EnrollFlags& flags) {
  log::HandlerOptions ho;
  ho.level = std::make_shared<log::LevelVar>(log::Level::Info);
  log::Logger logger(log::NewTextHandler(log::StderrWriter(), ho));

  auto plat = platform::NewPlatform();
  enrollment::EnrollTarget target;
  target.serverURL = flags.server;  // used as given: the operator's URL is not normalised
  target.token = flags.token;
  target.vmID = flags.vmID;
  // The marker lives in the data directory, which a first enrollment on a
  // fresh machine may have to create.
  if (auto st = plat->EnsureDirectories(); !st) return Fail(Wrap(st.error(), "creating directories"));
  {
    // cancel runs as soon as the locked call returns and before TQ_TRY, so the timer is released
    // on failure too. The deadline covers waiting for the lock as well as enrollment.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kEnrollDeadline);
    auto st = enrollment::WithIdentityLock(
        *plat, [&] { return enrollment::doEnrollLocked(ctx, *plat, logger, configPath, target); });
    cancel();
    TQ_TRY(st);
  }

  // The service check gets a fresh background context rather than the expired enroll deadline, so
  // flags.startTimeout alone bounds how long it waits.
  LivenessEnv env{.service = NewAgentService(platform::NewServiceControl()),
                  .logger = logger,
                  .out = &std::cout,
                  .err = &std::cerr,
                  .logDir = plat->LogDir()};
  return ensureServiceAfterEnroll(Context::Background(), env, flags.skipServiceCheck, flags.startTimeout);
}

Command EnrollCommand() {
  auto flags = std::make_shared<EnrollFlags>();
  // Held through shared pointers so that the options lambda, which CLI11 writes into, and the body
  // lambda see the same storage.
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
    // The duration is parsed here rather than by CLI11, so any text reaches the body. The default
    // "1m0s" yields one minute. A bad value such as "5x" fails with the flag named.
    auto d = ParseDuration(*timeoutText);
    if (!d) {
      return Fail(fmt::format("invalid argument {} for \"--start-timeout\" flag: {}", Quote(*timeoutText),
                              d.error().message()));
    }
    // This overwrites the one-minute default in EnrollFlags on every run, so the text option is
    // the only source of the timeout.
    flags->startTimeout = *d;
    TQ_TRY(runEnroll(inv.configPath, *flags));
    return 0;
  };
  return c;
}

}  // namespace tq::cli
