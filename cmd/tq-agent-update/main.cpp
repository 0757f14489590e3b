// tq-agent-update: no arguments. Exit 0 when the guard applied the update or
// found nothing to do; otherwise "tq-agent-update: <error>" and exit 1.
#include <iostream>

#include "cmd/tq-agent-update/app.h"
#include "internal/base/context.h"
#include "internal/crypto/crypto.h"

#ifdef TQ_GUARD_TEST_HOOKS
constexpr bool kTestHooks = true;
#else
constexpr bool kTestHooks = false;
#endif

int main(int argc, char** argv) {
  // Anything on the command line is a mistake (often "--version"), and a
  // mistake must not apply a staged update.
  if (argc > 1) {
    std::cerr << "tq-agent-update: unexpected argument \"" << argv[1] << "\": the program takes none\n";
    return 1;
  }
  tq::crypto::KeepStateUntilExit();
  tq::BlockSignalsForWaiting();
  // The run ends on SIGINT/SIGTERM (a stop of the service) or by itself.
  auto [stop, cancel] = tq::WithCancel(tq::WithSignals(tq::Context::Background()));
  auto app = tq::guardcmd::NewGuardApp(tq::guardcmd::ConfigPath(), cancel, kTestHooks);
  // A stopped guard still records its outcome (rollback included).
  auto code = tq::servicehost::RunAppUntil(app, stop,
                                           {.stopLimit = std::chrono::seconds(80), .serviceName = "tq-agent-update"});
  if (!code) {
    std::cerr << "tq-agent-update: " << code.error().message() << "\n";
    return 1;
  }
  return *code;
}
