// The parts of install/uninstall that differ by host: finding the running
// executable, replacing a file that may be held open, the guard's file name,
// and what happens to a current binary still present after the layout
// removal.
#pragma once

#include <string>
#include <string_view>

#include "cmd/tq-agent/install.h"

namespace tq::cli {

// The guard program's file name in the data directory.
extern const std::string_view kGuardBinaryName;

// Whether install rewrites current/ even when it already holds the same
// bytes. Windows cannot replace the image of a running program, so there an
// install over a running agent skips the repoint that would change nothing.
extern const bool kRepointIdenticalCurrent;

// The running executable's path; "" when it cannot be found.
std::string ownExecutable();

// Renames tmp over dest, replacing it; the error is the cause only (the
// caller words the step).
[[nodiscard]] Status renameOver(const std::string& tmp, const std::string& dest);

// current/ still holds the binary `exe` after the layout removal (a file in
// use): arrange for it and `dir` to go once this process has exited.
void scheduleSelfDelete(const InstallEnv& env, const std::string& exe, const std::string& dir);

}  // namespace tq::cli
