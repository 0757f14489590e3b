// Registering and removing system services: the install operation of the
// service framework. On systemd a service is a unit file plus a reload and,
// for services that start at boot, an enable.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/service_control.h"

namespace tq::platform {

struct ServiceDefinition {
  std::string name;         // "tq-agent"
  std::string displayName;  // Description= of the unit
  std::string description;  // the longer text, kept as a comment
  std::string executable;
  std::string arguments;   // appended to the executable, may be empty
  bool autoStart = false;  // enabled for boot; else started on demand
  bool oneshot = false;    // runs once to completion
  bool notify = false;     // tells the manager when it is ready
  // Restart after a failure, with this delay; zero: never.
  std::chrono::seconds restartDelay{0};
  // How long a stop may take before the manager kills it.
  std::chrono::seconds stopTimeout{90};
  // How long a oneshot run may take before the manager ends it.
  std::chrono::seconds startTimeout{90};
};

// An install found the service already registered.
inline const Error ErrServiceExists = Error::Sentinel("service already exists");

// An uninstall deleted the service but could not remove its event log
// source (Windows only).
inline const Error ErrEventSourceRemoval = Error::Sentinel("event log source removal failed");

class ServiceInstaller {
 public:
  virtual ~ServiceInstaller() = default;
  // ErrServiceExists when it is registered already (left unchanged).
  [[nodiscard]] virtual Status Install(const Context& ctx, const ServiceDefinition& def) = 0;
  // ErrServiceNotInstalled when there was nothing to remove; ErrEventSourceRemoval
  // when the service is gone but its event log source stayed.
  [[nodiscard]] virtual Status Uninstall(const Context& ctx, std::string_view name) = 0;
};

// The unit file text for a definition.
std::string systemdUnitFile(const ServiceDefinition& def);

// Unit files in `unitDir`, systemctl through `run`.
std::shared_ptr<ServiceInstaller> NewSystemdServiceInstaller(CommandRunner run, std::string unitDir);
// The host's; null when no service manager runs.
std::shared_ptr<ServiceInstaller> NewServiceInstaller();

// Whether a service manager runs here (TQ_AGENT_SYSTEMCTL, or systemd).
bool HostHasServiceManager();
// systemctl, or the program TQ_AGENT_SYSTEMCTL names.
CommandRunner HostSystemctlRunner();

}  // namespace tq::platform
