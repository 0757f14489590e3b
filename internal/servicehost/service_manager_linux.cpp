#include "internal/servicehost/service_manager.h"

namespace tq::servicehost {

// systemd starts services as plain processes; readiness goes through
// sd_notify in RunAppUntil.
std::optional<Status> runUnderServiceManager(const std::string&, const std::shared_ptr<BackgroundRun>&, const Context&,
                                             const RunAppOptions&) {
  return std::nullopt;
}

}  // namespace tq::servicehost
