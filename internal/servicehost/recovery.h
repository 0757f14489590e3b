// Start-up repair of the installed binary layout.
#pragma once

#include "internal/base/log.h"
#include "internal/platform/platform.h"

namespace tq::servicehost {

// Restores a missing current binary from the versions store, falling back to
// the last applied (else current) version of the update state; logs only.
void recoverCurrentIfMissing(const platform::Platform& plat, const log::Logger& logger);

}  // namespace tq::servicehost
