/*
 * Holds the portable parts of service control: the two sentinel errors, the names of the state
 * numbers, and a control for hosts without a service manager.
 */
#include "internal/platform/service_control.h"

#include <fmt/format.h>

namespace tq::platform {

// Texts as the Windows service manager words them, so messages read the same on both systems.
const Error ErrServiceNotInstalled = Error::Sentinel("The specified service does not exist as an installed service.");
const Error ErrServiceAlreadyRunning = Error::Sentinel("An instance of the service is already running.");

// Numbers follow ServiceState; anything else prints as "state(<n>)", so the 0 that Query gives for
// an unknown systemd state prints as "state(0)".
std::string scmStateName(int state) {
  switch (state) {
    case 1:
      return "Stopped";
    case 2:
      return "StartPending";
    case 3:
      return "StopPending";
    case 4:
      return "Running";
    case 5:
      return "ContinuePending";
    case 6:
      return "PausePending";
    case 7:
      return "Paused";
    default:
      return fmt::format("state({})", state);
  }
}

namespace {

// Registered answers false without an error, so callers read "not there" rather than "cannot
// tell". Every other call fails with ErrServiceNotInstalled, which ensureRunning turns into its
// "opening service" error.
class NoServiceControl final : public ServiceControl {
 public:
  Result<bool> Registered(const Context&, std::string_view) override { return false; }
  Result<ServiceStatus> Query(const Context&, std::string_view) override { return Fail(ErrServiceNotInstalled); }
  Result<std::string> ImagePath(const Context&, std::string_view) override { return Fail(ErrServiceNotInstalled); }
  Status Start(const Context&, std::string_view) override { return Fail(ErrServiceNotInstalled); }
  Status Stop(const Context&, std::string_view) override { return Fail(ErrServiceNotInstalled); }
  Status Restart(const Context&, std::string_view) override { return Fail(ErrServiceNotInstalled); }
};

}  // namespace

std::shared_ptr<ServiceControl> NewNoServiceControl() { return std::make_shared<NoServiceControl>(); }

}  // namespace tq::platform
