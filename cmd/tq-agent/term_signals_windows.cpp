#include "cmd/tq-agent/term_signals.h"

namespace tq::cli {

// Console control events are never held back on Windows: nothing to undo.
void UnblockTermSignals() {}

}  // namespace tq::cli
