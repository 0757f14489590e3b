#include "internal/servicehost/service_manager.h"

#include <atomic>

#include "internal/platform/scm_service.h"

namespace tq::servicehost {

std::optional<Status> runUnderServiceManager(const std::string& name, const std::shared_ptr<BackgroundRun>& runner,
                                             const Context& stop, const RunAppOptions& opts) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(opts.stopLimit);
  auto started = std::make_shared<std::atomic<bool>>(false);
  // The handler bounds the stop by the limit itself; RunAppUntil then leaves
  // a run that did not finish, as in the foreground.
  Status st = platform::RunAsService(name,
                                     platform::ServiceRunner{
                                         .start =
                                             [runner, stop, started] {
                                               started->store(true);
                                               runner->start(stop);
                                             },
                                         .stop = [runner] { return runner->stop(); },
                                         .ended = stop,
                                     },
                                     limit);
  if (!started->load()) {
    if (!st && Is(st.error(), platform::ErrNotAService)) return std::nullopt;
    // The manager failed us before the run began: nothing is left running.
    runner->finished()->store(true);
  }
  return st;
}

}  // namespace tq::servicehost
