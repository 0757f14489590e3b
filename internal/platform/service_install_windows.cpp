#include <windows.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/win32.h"
#include "internal/platform/scm.h"

namespace tq::platform {

namespace {

// The program quoted so a path with spaces stays one token.
std::wstring commandLine(const ServiceDefinition& def) {
  std::string cmd = fmt::format("\"{}\"", def.executable);
  if (!def.arguments.empty()) cmd += " " + def.arguments;
  return win32::Widen(cmd);
}

class ScmServiceInstaller final : public ServiceInstaller {
 public:
  Status Install(const Context&, const ServiceDefinition& def) override {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (scm.h == nullptr) return Fail(scmError(GetLastError(), "connecting to SCM"));
    const std::wstring name = win32::Widen(def.name), display = win32::Widen(def.displayName);
    ScHandle svc(CreateServiceW(scm.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                def.autoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                commandLine(def).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (svc.h == nullptr) return Fail(scmError(GetLastError(), fmt::format("creating service {}", def.name)));
    std::wstring description = win32::Widen(def.description);
    SERVICE_DESCRIPTIONW desc{description.data()};
    if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc))
      return Fail(scmError(GetLastError(), fmt::format("describing service {}", def.name)));
    if (def.restartDelay.count() > 0) {
      // Restart after every failure; the failure count resets after a day.
      const DWORD delayMs = static_cast<DWORD>(def.restartDelay.count() * 1000);
      SC_ACTION actions[3] = {{SC_ACTION_RESTART, delayMs}, {SC_ACTION_RESTART, delayMs}, {SC_ACTION_RESTART, delayMs}};
      SERVICE_FAILURE_ACTIONSW fa{};
      fa.dwResetPeriod = 86400;
      fa.cActions = 3;
      fa.lpsaActions = actions;
      if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
        return Fail(scmError(GetLastError(), fmt::format("setting recovery of service {}", def.name)));
    }
    return Ok();
  }

  Status Uninstall(const Context&, std::string_view name) override {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (scm.h == nullptr) return Fail(scmError(GetLastError(), "connecting to SCM"));
    ScHandle svc(OpenServiceW(scm.h, win32::Widen(name).c_str(), DELETE));
    if (svc.h == nullptr) return Fail(scmError(GetLastError(), fmt::format("opening service {}", name)));
    // Already marked for deletion: it goes when its last handle closes.
    if (!DeleteService(svc.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
      return Fail(scmError(GetLastError(), fmt::format("deleting service {}", name)));
    return Ok();
  }
};

}  // namespace

std::shared_ptr<ServiceInstaller> NewScmServiceInstaller() { return std::make_shared<ScmServiceInstaller>(); }

}  // namespace tq::platform
