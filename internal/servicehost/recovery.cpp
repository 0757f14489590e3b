/*
 * Restores a missing current binary at start-up, taking the fallback version from the saved update
 * state and reporting every outcome through the logger alone.
 */
#include "internal/servicehost/recovery.h"

#include <string>

#include "internal/updater/state_store.h"

namespace tq::servicehost {

void recoverCurrentIfMissing(const platform::Platform& plat, const log::Logger& logger) {
  std::string fallback;
  // If the state cannot be loaded, fallback stays empty and is still passed on.
  if (auto st = updater::NewStateStore(plat.DataDir()).Load()) {
    fallback = !st->LastApplied.empty() ? st->LastApplied : st->CurrentVersion;
  }
  auto restored = plat.RecoverCurrentIfMissing(fallback);
  if (!restored) {
    logger.Warn("startup recovery of current binary failed", "fallback_version", fallback, "error", restored.error());
  } else if (*restored) {
    logger.Warn("startup recovery: current binary was missing, restored from versions store", "fallback_version",
                fallback);
  }
}

}  // namespace tq::servicehost
