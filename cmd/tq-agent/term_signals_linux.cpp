/*
 * Removes SIGINT and SIGTERM from the calling thread's blocked mask and leaves other signals
 * alone.
 */
#include <signal.h>

#include "cmd/tq-agent/term_signals.h"

namespace tq::cli {

void UnblockTermSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tq::cli
