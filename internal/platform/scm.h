// The Windows service control manager behind ServiceControl and
// ServiceInstaller (service_control_windows.cpp, service_install_windows.cpp).
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/service_control.h"
#include "internal/platform/service_install.h"

// The manager's handle type (SC_HANDLE), named without windows.h.
struct SC_HANDLE__;

namespace tq::platform {

// Owns a service manager handle; closes it when destroyed.
struct ScHandle {
  SC_HANDLE__* h = nullptr;
  explicit ScHandle(SC_HANDLE__* v) : h(v) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle();
  explicit operator bool() const { return h != nullptr; }
};

std::shared_ptr<ServiceControl> NewScmServiceControl();
std::shared_ptr<ServiceInstaller> NewScmServiceInstaller();

// "<step>: <cause>" for a failed SCM call. ERROR_SERVICE_DOES_NOT_EXIST
// (1060) unwraps to ErrServiceNotInstalled, ERROR_SERVICE_ALREADY_RUNNING
// (1056) to ErrServiceAlreadyRunning, ERROR_SERVICE_EXISTS (1073) to
// ErrServiceExists; other codes carry the system's text.
Error scmError(unsigned long code, std::string_view step);

}  // namespace tq::platform
