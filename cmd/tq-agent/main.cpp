#include <iostream>

#include "cmd/tq-agent/root.h"
#include "internal/base/context.h"
#include "internal/crypto/crypto.h"

int main(int argc, char** argv) {
  tq::crypto::KeepStateUntilExit();
  // Before any thread exists, so every thread inherits the mask and `run`
  // can receive SIGINT/SIGTERM through its signal context.
  tq::BlockSignalsForWaiting();
#ifdef TQ_AGENT_VERSION_OVERRIDE
  // The same agent built as a newer release, for update flows.
  tq::cli::SetAgentVersion(TQ_AGENT_VERSION_OVERRIDE);
#endif
  auto commands = tq::cli::Commands();
  return tq::cli::Execute(commands, argc, argv, std::cout, std::cerr);
}
