#include "internal/platform/scm.h"
#include "internal/platform/service_control.h"
#include "internal/platform/service_install.h"

namespace tq::platform {

// The service control manager always runs on Windows.
bool HostHasServiceManager() { return true; }

std::shared_ptr<ServiceControl> NewServiceControl() { return NewScmServiceControl(); }

std::shared_ptr<ServiceInstaller> NewServiceInstaller() { return NewScmServiceInstaller(); }

}  // namespace tq::platform
