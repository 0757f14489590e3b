#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/platform/service_control.h"

namespace tq::platform {

// Starts the agent service unless it is running or starting. The service
// manager is asked from a task of its own; when `ctx` ends first its error is
// returned and the task's late answer is dropped.
[[nodiscard]] Status restartSelf(const Context& ctx, std::shared_ptr<ServiceControl> services);

}  // namespace tq::platform
