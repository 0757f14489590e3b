// Control of named system services: query, start, stop, restart. Names are
// the services' own names ("tq-agent", "tq-agent-update", "Veltano-service");
// each implementation maps them onto its service manager. States use the
// Windows service manager's numbering, which every caller reasons in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tq {
class Context;
}

namespace tq::platform {

enum class ServiceState : int {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// "Stopped", "StartPending", "StopPending", "Running", "ContinuePending",
// "PausePending", "Paused"; any other number "state(<n>)".
std::string scmStateName(int state);
inline std::string scmStateName(ServiceState s) { return scmStateName(static_cast<int>(s)); }

struct ServiceStatus {
  int state = 0;  // a ServiceState value; 0 when the manager reported nothing known
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;

  bool is(ServiceState s) const { return state == static_cast<int>(s); }
};

// The service does not exist (also every answer when no service manager runs).
extern const Error ErrServiceNotInstalled;
// A start found the service already running.
extern const Error ErrServiceAlreadyRunning;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Whether the service exists. An error only when that cannot be told.
  [[nodiscard]] virtual Result<bool> Registered(const Context& ctx, std::string_view name) = 0;
  // ErrServiceNotInstalled when it does not exist.
  [[nodiscard]] virtual Result<ServiceStatus> Query(const Context& ctx, std::string_view name) = 0;
  // The command line the manager runs for the service, its program first and
  // quoted ("\"C:\\Program Files\\x.exe\" -k"); ErrServiceNotInstalled
  // when it does not exist.
  [[nodiscard]] virtual Result<std::string> ImagePath(const Context& ctx, std::string_view name) = 0;
  // Each of these hands the request to the service manager and returns
  // without waiting for the service to reach the new state.
  [[nodiscard]] virtual Status Start(const Context& ctx, std::string_view name) = 0;
  [[nodiscard]] virtual Status Stop(const Context& ctx, std::string_view name) = 0;
  [[nodiscard]] virtual Status Restart(const Context& ctx, std::string_view name) = 0;
};

// Result of one service-manager command line.
struct CommandOutput {
  int exitCode = 0;
  std::string output;  // standard output and error together
};
// Runs a command (no shell) and returns its exit code and output; an error
// only when it could not be run or the context ended.
using CommandRunner = std::function<Result<CommandOutput>(const Context& ctx, const std::vector<std::string>& argv)>;

// systemd through systemctl. Service "Veltano-service" is unit
// "veltano-service.service": names are lower-cased and given the suffix.
std::shared_ptr<ServiceControl> NewSystemdServiceControl(CommandRunner run);
// Every service reads as not installed.
std::shared_ptr<ServiceControl> NewNoServiceControl();
// The host's: systemd when it runs (/run/systemd/system exists), otherwise none.
std::shared_ptr<ServiceControl> NewServiceControl();

std::string systemdUnitName(std::string_view serviceName);

}  // namespace tq::platform
