// Giving a command back the default handling of the termination signals that
// main holds for `run`.
#pragma once

namespace tq::cli {

void UnblockTermSignals();

}  // namespace tq::cli
