// Hosting a run under a service manager that starts programs as named
// services and talks to them through a handler (Windows). RunAppUntil asks
// this first; nothing means the program runs in the foreground (and, on
// Linux, systemd follows it through sd_notify).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/servicehost/app.h"

namespace tq::servicehost {

// Starts `runner` under `stop` as service `name` and returns the run's stop
// result once the manager stopped the service or `stop` ended; nothing when
// the manager did not start this process.
std::optional<Status> runUnderServiceManager(const std::string& name, const std::shared_ptr<BackgroundRun>& runner,
                                             const Context& stop, const RunAppOptions& opts);

}  // namespace tq::servicehost
