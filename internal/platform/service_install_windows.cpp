/*
 * Installs and removes Windows services through the service control manager. Install creates the
 * service with the quoted command line, then calls configure to set the description, the failure
 * actions and an event log source in the registry. If any of those steps fails, the new service is
 * deleted so no half-made registration remains. Uninstall deletes the service first and the event
 * log source second, reporting a leftover source with its own sentinel so callers can tell that
 * the service itself is already gone. Both operations open their own manager connection, which
 * ScHandle closes on return.
 */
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
  // Example: "C:\Program Files\tq\agent.exe" plus arguments "run" gives "\"C:\Program
  // Files\tq\agent.exe\" run". Arguments are copied as given, with no quoting.
  std::string cmd = fmt::format("\"{}\"", def.executable);
  if (!def.arguments.empty()) cmd += " " + def.arguments;
  return win32::Widen(cmd);
}

std::wstring eventSourceKey(std::string_view name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win32::Widen(name);
}

// The service's event log source: messages through EventCreate.exe, events of
// type error, warning and information. One that exists already is kept.
Status registerEventSource(std::string_view name) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  const std::wstring path = eventSourceKey(name);
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                               nullptr, &key, &disposition);
  if (rc != ERROR_SUCCESS) return Fail(win32::FromCode(rc, "creating registry key", win32::Narrow(path)));
  // A key that already exists keeps its values; nothing is overwritten.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(key);
    return Ok();
  }
  // The value is REG_EXPAND_SZ so %SystemRoot% is expanded when it is read; sizeof includes the
  // terminating NUL the registry value must carry.
  static constexpr wchar_t kMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(kMessageFile),
                      sizeof kMessageFile);
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
  // The key created just above is deleted again, since a key left with missing values would be
  // seen as existing by the next install (see the disposition check) and never filled in.
  if (rc != ERROR_SUCCESS) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    return Fail(win32::FromCode(rc, "writing registry key", win32::Narrow(path)));
  }
  return Ok();
}

// Absent already counts as removed.
Status removeEventSource(std::string_view name) {
  // The key path is built again for the error text because the first temporary is gone by then.
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(name).c_str());
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return Ok();
  return Fail(win32::FromCode(rc, "deleting registry key", win32::Narrow(eventSourceKey(name))));
}

Status configure(SC_HANDLE svc, const ServiceDefinition& def) {
  std::wstring description = win32::Widen(def.description);
  // `desc` points into `description`, which lives until the end of this function and so outlasts
  // the call.
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &desc))
    return Fail(scmError(GetLastError(), fmt::format("describing service {}", def.name)));
  if (def.restartDelay.count() > 0) {
    // One action: restart after the delay; the failure count resets after a day.
    SC_ACTION restart{SC_ACTION_RESTART, static_cast<DWORD>(def.restartDelay.count() * 1000)};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = 86400;
    fa.cActions = 1;
    fa.lpsaActions = &restart;
    if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
      return Fail(scmError(GetLastError(), fmt::format("setting recovery of service {}", def.name)));
  }
  // The event source is registered last, so a failure here leaves only the service to be deleted
  // by Install.
  if (auto st = registerEventSource(def.name); !st)
    return Fail(Wrap(st.error(), fmt::format("registering event log source {}", def.name)));
  return Ok();
}

class ScmServiceInstaller final : public ServiceInstaller {
 public:
  Status Install(const Context&, const ServiceDefinition& def) override {
    // Create rights are needed here in addition to connect rights.
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (scm.h == nullptr) return Fail(scmError(GetLastError(), "connecting to SCM"));
    const std::wstring name = win32::Widen(def.name), display = win32::Widen(def.displayName);
    // SERVICE_ALL_ACCESS on the new handle lets the same handle configure the service and, on
    // failure, delete it. A name that already exists fails with ErrServiceExists, via scmError.
    ScHandle svc(CreateServiceW(scm.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                def.autoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                commandLine(def).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (svc.h == nullptr) return Fail(scmError(GetLastError(), fmt::format("creating service {}", def.name)));
    // A registration left half made would be taken as installed by the next
    // run and never completed: it goes again.
    if (auto st = configure(svc.h, def); !st) {
      // Any failure of the delete is ignored; the caller gets the configure error.
      DeleteService(svc.h);
      return st;
    }
    return Ok();
  }

  Status Uninstall(const Context&, std::string_view name) override {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (scm.h == nullptr) return Fail(scmError(GetLastError(), "connecting to SCM"));
    // DELETE is the only right needed. A name that does not exist fails with
    // ErrServiceNotInstalled, via scmError.
    ScHandle svc(OpenServiceW(scm.h, win32::Widen(name).c_str(), DELETE));
    if (svc.h == nullptr) return Fail(scmError(GetLastError(), fmt::format("opening service {}", name)));
    // Already marked for deletion: it goes when its last handle closes.
    if (!DeleteService(svc.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
      return Fail(scmError(GetLastError(), fmt::format("deleting service {}", name)));
    // The service is already deleted at this point, so a failure here is wrapped as
    // ErrEventSourceRemoval rather than as a failed uninstall.
    if (auto st = removeEventSource(name); !st)
      return Fail(Error::Wrapped(fmt::format("removing event log source {}: {}", name, st.error().message()),
                                 ErrEventSourceRemoval));
    return Ok();
  }
};

}  // namespace

std::shared_ptr<ServiceInstaller> NewScmServiceInstaller() { return std::make_shared<ScmServiceInstaller>(); }

}  // namespace tq::platform
