/*
 * Lists the subcommands of the Windows build, in the same order as the Linux list; each entry
 * comes from its own command factory, and the order here is the order of this vector.
 */
#include "cmd/tq-agent/doctor.h"
#include "cmd/tq-agent/enroll.h"
#include "cmd/tq-agent/explain.h"
#include "cmd/tq-agent/install.h"
#include "cmd/tq-agent/manifest_sign.h"
#include "cmd/tq-agent/root.h"
#include "cmd/tq-agent/run.h"
#include "cmd/tq-agent/status.h"
#include "cmd/tq-agent/verify_binary.h"

namespace tq::cli {

std::vector<Command> Commands() {
  // The documented order, as on Linux.
  return {
      RunCommand(),    EnrollCommand(),  InstallCommand(), UninstallCommand(),    PurgeCommand(),
      StatusCommand(), ExplainCommand(), DoctorCommand(),  ManifestSignCommand(), VerifyBinaryCommand(),
  };
}

}  // namespace tq::cli
