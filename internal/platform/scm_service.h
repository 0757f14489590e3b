// Running as a service of the Windows service control manager: the handler
// both programs' hosts use. Declared portably; service_host_windows.cpp has
// the only implementation (the Linux hosts use systemd's notify protocol).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tq::platform {

// What the handler drives: `start` begins the work and returns at once;
// `stop` ends it and returns the work's result.
struct ServiceRunner {
  std::function<void()> start;
  std::function<Status()> stop;
  // When this ends the service stops as if the manager had asked (work that
  // finishes by itself, such as the update guard's one run).
  Context ended;
};

// The process was not started by the service control manager
// (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, 1063): run in the foreground.
extern const Error ErrNotAService;

// Connects to the service control manager as service `name` and runs the
// handler until a stop: Start Pending (wait hint 2000 ms), `start`, Running
// accepting Stop, Shutdown and Pre-shutdown (0x105), then on one of those
// Stop Pending (wait hint 20000 ms) and `stop` bounded by `stopLimit` (when
// it runs longer it is abandoned and the result is success), exit code 0.
// Returns `stop`'s result, ErrNotAService, or the dispatcher's error.
[[nodiscard]] Status RunAsService(const std::string& name, ServiceRunner runner,
                                  std::chrono::milliseconds stopLimit = std::chrono::seconds(20));

}  // namespace tq::platform
