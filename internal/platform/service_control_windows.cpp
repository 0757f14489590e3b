/*
 * Wraps the Windows service control manager behind the ServiceControl interface: each operation
 * opens a fresh manager connection and a service handle with just the rights it needs, then calls
 * one manager function. Win32 error codes pass through scmError, which turns the three codes
 * callers test for (not installed, already running, already exists) into sentinels, so Is() works
 * on them, and wraps every other code generically. Restart is the only operation with several
 * steps: it sends a stop, polls the status until it reads stopped, then starts the service again.
 */
#include <windows.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/win32.h"
#include "internal/platform/scm.h"

namespace tq::platform {

// Handles are closed only when non-null, so a failed Open* call can be wrapped without special
// cases.
ScHandle::~ScHandle() {
  if (h != nullptr) CloseServiceHandle(h);
}

namespace {

// The manager connection needs only connect rights and is dropped when this function returns; the
// returned handle carries just the service handle opened with `access`.
Result<std::shared_ptr<ScHandle>> openService(std::string_view name, DWORD access) {
  auto scm = std::make_shared<ScHandle>(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!*scm) return Fail(scmError(GetLastError(), "connecting to SCM"));
  SC_HANDLE svc = OpenServiceW(scm->h, win32::Widen(name).c_str(), access);
  if (svc == nullptr) return Fail(scmError(GetLastError(), fmt::format("opening service {}", name)));
  return std::make_shared<ScHandle>(svc);
}

// Fills one SERVICE_STATUS_PROCESS; its fixed size is enough, so `needed` is not used after the
// call.
Result<SERVICE_STATUS_PROCESS> queryStatus(SC_HANDLE svc, std::string_view name) {
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed))
    return Fail(scmError(GetLastError(), fmt::format("querying service {} status", name)));
  return st;
}

class ScmServiceControl final : public ServiceControl {
 public:
  // Registration is tested by querying status: a service that does not exist maps to
  // ErrServiceNotInstalled and so to false, while any other failure, such as access denied, is
  // returned as an error rather than guessed either way.
  Result<bool> Registered(const Context& ctx, std::string_view name) override {
    auto st = Query(ctx, name);
    if (st) return true;
    if (Is(st.error(), ErrServiceNotInstalled)) return false;
    return Fail(st.error());
  }

  // The context is not consulted. The state is passed on as the raw manager value cast to int.
  Result<ServiceStatus> Query(const Context&, std::string_view name) override {
    TQ_ASSIGN_OR_RETURN(auto svc, openService(name, SERVICE_QUERY_STATUS));
    TQ_ASSIGN_OR_RETURN(SERVICE_STATUS_PROCESS st, queryStatus(svc->h, name));
    return ServiceStatus{static_cast<int>(st.dwCurrentState), st.dwWin32ExitCode, st.dwServiceSpecificExitCode};
  }

  // QueryServiceConfigW is called twice: once with no buffer to learn the size, then with a buffer
  // of exactly that size.
  Result<std::string> ImagePath(const Context&, std::string_view name) override {
    TQ_ASSIGN_OR_RETURN(auto svc, openService(name, SERVICE_QUERY_CONFIG));
    DWORD needed = 0;
    // With a zero-size buffer this call is expected to fail; only ERROR_INSUFFICIENT_BUFFER means
    // `needed` now holds the size, and any other outcome is treated as a failure.
    QueryServiceConfigW(svc->h, nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      return Fail(scmError(GetLastError(), fmt::format("querying service {} config", name)));
    std::vector<BYTE> buf(needed);
    // The config struct sits at the start of the buffer and its string pointers point further into
    // the same buffer, so `buf` must outlive every use of `cfg`.
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(svc->h, cfg, needed, &needed))
      return Fail(scmError(GetLastError(), fmt::format("querying service {} config", name)));
    return cfg->lpBinaryPathName != nullptr ? win32::Narrow(cfg->lpBinaryPathName) : std::string();
  }

  // A service that is already running fails here with ErrServiceAlreadyRunning, via scmError.
  Status Start(const Context&, std::string_view name) override {
    TQ_ASSIGN_OR_RETURN(auto svc, openService(name, SERVICE_START));
    if (!StartServiceW(svc->h, 0, nullptr))
      return Fail(scmError(GetLastError(), fmt::format("starting service {}", name)));
    return Ok();
  }

  // A service that is not running needs no stop (ERROR_SERVICE_NOT_ACTIVE).
  Status Stop(const Context&, std::string_view name) override {
    TQ_ASSIGN_OR_RETURN(auto svc, openService(name, SERVICE_STOP));
    SERVICE_STATUS st{};
    if (!ControlService(svc->h, SERVICE_CONTROL_STOP, &st) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
      return Fail(scmError(GetLastError(), fmt::format("sending stop to service {}", name)));
    return Ok();
  }

  // The manager has no restart request: stop, wait until stopped (bounded by
  // the context and the manager's own 30 s stop limit), then start.
  Status Restart(const Context& ctx, std::string_view name) override {
    // One handle opened with stop, start and query rights serves the whole sequence.
    TQ_ASSIGN_OR_RETURN(auto svc, openService(name, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS));
    SERVICE_STATUS ignored{};
    if (!ControlService(svc->h, SERVICE_CONTROL_STOP, &ignored) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
      return Fail(scmError(GetLastError(), fmt::format("sending stop to service {}", name)));
    // The 30 s limit is fixed and does not depend on the context; the context takes part only
    // through SleepFor. Polling every 200 ms gives roughly 150 status checks before giving up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      TQ_ASSIGN_OR_RETURN(SERVICE_STATUS_PROCESS st, queryStatus(svc->h, name));
      if (st.dwCurrentState == SERVICE_STOPPED) break;
      if (std::chrono::steady_clock::now() >= deadline)
        return Fail(Error(fmt::format("service {} did not stop within 30s", name)));
      // If SleepFor fails, TQ_TRY returns its status right away, and the service is left stopping
      // without being started again.
      TQ_TRY(SleepFor(ctx, std::chrono::milliseconds(200)));
    }
    if (!StartServiceW(svc->h, 0, nullptr))
      return Fail(scmError(GetLastError(), fmt::format("starting service {}", name)));
    return Ok();
  }
};

}  // namespace

// Only these three codes become sentinels; every other code, access denied included, goes to
// win32::FromCode together with the step text.
Error scmError(unsigned long code, std::string_view step) {
  switch (code) {
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return Wrap(ErrServiceNotInstalled, step);
    case ERROR_SERVICE_ALREADY_RUNNING:
      return Wrap(ErrServiceAlreadyRunning, step);
    case ERROR_SERVICE_EXISTS:
      return Wrap(ErrServiceExists, step);
    default:
      return win32::FromCode(code, step);
  }
}

// Holds no state, so one instance can serve any number of services.
std::shared_ptr<ServiceControl> NewScmServiceControl() { return std::make_shared<ScmServiceControl>(); }

}  // namespace tq::platform
