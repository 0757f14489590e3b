#include "cmd/tq-agent/doctor.h"
#include "cmd/tq-agent/enroll.h"
#include "cmd/tq-agent/explain.h"
#include "cmd/tq-agent/manifest_sign.h"
#include "cmd/tq-agent/root.h"
#include "cmd/tq-agent/run.h"
#include "cmd/tq-agent/status.h"
#include "cmd/tq-agent/verify_binary.h"

namespace tq::cli {

namespace {
// Listed in its place so help shows the whole tool; running it says the
// Windows build does not have it yet.
Command NotAvailable(const texts::CommandText& text, bool hidden = false) {
  return Command{.text = text, .hidden = hidden};
}
}  // namespace

std::vector<Command> Commands() {
  // The commands whose parts build for Windows so far; install, uninstall
  // and purge need the installer's Windows steps (own path, deferred
  // self-delete), which do not build there yet.
  return {
      RunCommand(),
      EnrollCommand(),
      NotAvailable(texts::kInstall),
      NotAvailable(texts::kUninstall),
      NotAvailable(texts::kPurge, true),
      StatusCommand(),
      ExplainCommand(),
      DoctorCommand(),
      ManifestSignCommand(),
      VerifyBinaryCommand(),
  };
}

}  // namespace tq::cli
