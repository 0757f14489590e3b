#include "internal/servicehost/sd_notify.h"

namespace tq::servicehost {

// The Windows service manager learns the state through the service control
// handler, not through a notification socket.
bool sdNotify(std::string_view) { return false; }

}  // namespace tq::servicehost
