#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "internal/base/paths.h"
#include "internal/base/proc.h"
#include "internal/platform/service_control.h"
#include "internal/platform/service_install.h"

namespace tq::platform {

namespace {

// TQ_AGENT_SYSTEMCTL names a stand-in for systemctl; the host then counts as
// systemd-managed.
std::string systemctlOverride() {
  const char* v = std::getenv("TQ_AGENT_SYSTEMCTL");
  return v ? std::string(v) : std::string();
}

}  // namespace

bool HostHasServiceManager() {
  // Whether systemd is the running service manager is a fact of the host,
  // never relocated.
  return !systemctlOverride().empty() || ::access("/run/systemd/system", F_OK) == 0;
}

CommandRunner HostSystemctlRunner() {
  return
      [prog = systemctlOverride()](const Context& ctx, const std::vector<std::string>& argv) -> Result<CommandOutput> {
        std::vector<std::string> args = argv;
        if (!prog.empty() && !args.empty()) args[0] = prog;
        RunOptions opts;
        opts.timeout = std::chrono::seconds(30);
        opts.env = {{"SYSTEMD_PAGER", ""}, {"LC_ALL", "C"}};
        TQ_ASSIGN_OR_RETURN(ProcessResult r, RunProcess(ctx, args, opts));
        return CommandOutput{r.exit_code, std::move(r.output)};
      };
}

std::shared_ptr<ServiceControl> NewServiceControl() {
  if (!HostHasServiceManager()) return NewNoServiceControl();
  return NewSystemdServiceControl(HostSystemctlRunner());
}

std::shared_ptr<ServiceInstaller> NewServiceInstaller() {
  if (!HostHasServiceManager()) return nullptr;
  return NewSystemdServiceInstaller(HostSystemctlRunner(), UnitDir());
}

}  // namespace tq::platform
