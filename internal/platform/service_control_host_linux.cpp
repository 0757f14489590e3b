#include "internal/platform/service_control.h"

#include <unistd.h>

#include <chrono>

#include "internal/base/proc.h"

namespace tq::platform {

std::shared_ptr<ServiceControl> NewServiceControl() {
  // Whether systemd is the running service manager is a fact of the host,
  // never relocated.
  if (::access("/run/systemd/system", F_OK) != 0) return NewNoServiceControl();
  return NewSystemdServiceControl(
      [](const Context& ctx, const std::vector<std::string>& argv) -> Result<CommandOutput> {
        RunOptions opts;
        opts.timeout = std::chrono::seconds(30);
        opts.env = {{"SYSTEMD_PAGER", ""}, {"LC_ALL", "C"}};
        TQ_ASSIGN_OR_RETURN(ProcessResult r, RunProcess(ctx, argv, opts));
        return CommandOutput{r.exit_code, std::move(r.output)};
      });
}

}  // namespace tq::platform
