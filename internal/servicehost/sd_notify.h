// Readiness and stopping notes to the service manager (systemd's
// $NOTIFY_SOCKET); a no-op where the host has no such channel.
#pragma once

#include <string_view>

namespace tq::servicehost {

// Whether $NOTIFY_SOCKET names a socket to notify.
bool sdNotifyAvailable();

// Sends `state` (e.g. "READY=1") to $NOTIFY_SOCKET; false when unset or failed.
bool sdNotify(std::string_view state);

}  // namespace tq::servicehost
