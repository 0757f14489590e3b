/*
 * Runs the current process as a Windows service. RunAsService points a process-wide HostState at
 * its own stack frame and blocks in the dispatcher. The dispatcher calls serviceMain, which
 * registers onControl, starts the runner, reports running and then waits on the condition
 * variable. Either a stop, shutdown or pre-shutdown control or the runner's own end sets
 * stopRequested. serviceMain then runs the runner's stop with a time limit, reports stopped and
 * leaves its outcome in HostState::result for RunAsService to return. The mutex guards both the
 * status struct and the stop flag, because onControl runs on the dispatcher's thread.
 */
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/win32.h"
#include "internal/platform/scm_service.h"

namespace tq::platform {

const Error ErrNotAService = Error::Sentinel("not started by the service control manager");

namespace {

// The dispatcher calls ServiceMain without a context argument: one service
// per process, reached through this.
struct HostState {
  // Service name as the dispatcher table and RegisterServiceCtrlHandlerExW need it.
  std::wstring name;
  ServiceRunner runner;
  // Upper bound on how long the runner's stop may run before serviceMain reports stopped anyway.
  std::chrono::milliseconds stopLimit{0};
  // Written by serviceMain and read by RunAsService after the dispatcher returns.
  Status result = Ok();

  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  std::mutex mu;
  std::condition_variable cv;
  // Set by a stop control or by the runner ending; the only condition serviceMain waits for.
  bool stopRequested = false;
};
// Non-null only while StartServiceCtrlDispatcherW is running inside RunAsService.
HostState* gHost = nullptr;

// Every report clears the checkpoint and sets the exit code to NO_ERROR, so the manager always
// sees exit code 0, even when the stop failed; failures reach the caller only through result.
void report(HostState& h, DWORD state, DWORD accepted, DWORD waitHintMs) {
  std::lock_guard lk(h.mu);
  h.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  h.status.dwCurrentState = state;
  h.status.dwControlsAccepted = accepted;
  h.status.dwWin32ExitCode = NO_ERROR;
  h.status.dwCheckPoint = 0;
  h.status.dwWaitHint = waitHintMs;
  SetServiceStatus(h.handle, &h.status);
}

// For interrogate the last reported status is sent again under the lock; any control not listed
// gets ERROR_CALL_NOT_IMPLEMENTED.
DWORD WINAPI onControl(DWORD control, DWORD, void*, void* context) {
  auto& h = *static_cast<HostState*>(context);
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lk(h.mu);
      SetServiceStatus(h.handle, &h.status);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: {
      {
        std::lock_guard lk(h.mu);
        h.stopRequested = true;
      }
      h.cv.notify_all();
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Runs `stop` in a task of its own and waits at most `limit` for it; a stop
// that overruns is abandoned (the process is about to end).
Status stopWithin(const std::function<Status()>& stop, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> result = done->get_future();
  // The promise is shared and `stop` is captured by copy, so the detached thread stays valid after
  // this function has given up and returned.
  std::thread([stop, done] { done->set_value(stop()); }).detach();
  if (result.wait_for(limit) == std::future_status::ready) return result.get();
  return Ok();
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  HostState& h = *gHost;
  // `&h` becomes the context argument onControl receives.
  h.handle = RegisterServiceCtrlHandlerExW(h.name.c_str(), onControl, &h);
  // Without a handler no status can be reported, so the only thing left to do is record the error
  // for RunAsService.
  if (h.handle == nullptr) {
    h.result = Fail(win32::FromCode(GetLastError(), "RegisterServiceCtrlHandlerEx"));
    return;
  }
  report(h, SERVICE_START_PENDING, 0, 2000);
  // Work that ends by itself raises the same flag a stop control raises, so both go through the
  // same stop path below.
  Registration ended = h.runner.ended.OnDone([&h] {
    {
      std::lock_guard lk(h.mu);
      h.stopRequested = true;
    }
    h.cv.notify_all();
  });
  // The runner is started before SERVICE_RUNNING is reported, so the manager shows running only
  // once start has returned.
  h.runner.start();
  // 0x105: stop, shutdown and pre-shutdown.
  report(h, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN, 0);
  {
    std::unique_lock lk(h.mu);
    h.cv.wait(lk, [&] { return h.stopRequested; });
  }
  // The wait is over, so the end-of-work callback is released before the runner is stopped.
  ended.Release();
  report(h, SERVICE_STOP_PENDING, 0, 20000);
  // An overrun stop yields Ok, so result records only a stop that finished and failed.
  h.result = stopWithin(h.runner.stop, h.stopLimit);
  report(h, SERVICE_STOPPED, 0, 0);
}

}  // namespace

Status RunAsService(const std::string& name, ServiceRunner runner, std::chrono::milliseconds stopLimit) {
  HostState state;
  state.name = win32::Widen(name);
  state.runner = std::move(runner);
  state.stopLimit = stopLimit;
  gHost = &state;
  // The dispatcher table is ended by an all-null entry.
  SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  // The error code is taken immediately, before any other call can overwrite it.
  DWORD code = ok ? 0 : GetLastError();
  gHost = nullptr;
  if (!ok) {
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT is what the dispatcher returns when the process was
    // started from a console rather than by the manager.
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return Fail(ErrNotAService);
    return Fail(win32::FromCode(code, fmt::format("running service {}", name)));
  }
  return state.result;
}

}  // namespace tq::platform
