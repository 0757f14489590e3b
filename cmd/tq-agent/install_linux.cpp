#include <filesystem>
#include <system_error>

#include "cmd/tq-agent/install_host.h"

namespace tq::cli {

const bool kRepointIdenticalCurrent = true;
const std::string_view kGuardBinaryName = "tq-agent-update";

std::string ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

Status renameOver(const std::string& tmp, const std::string& dest) {
  std::error_code ec;
  std::filesystem::rename(tmp, dest, ec);
  if (ec) return Fail(ec.message());
  return Ok();
}

// On Linux the running binary may be unlinked: the process keeps its inode
// until it exits, so the layout removal already took current/ away and there
// is nothing to defer.
void scheduleSelfDelete(const InstallEnv& env, const std::string& exe, const std::string& dir) {
  // Something kept current/ (a file we could not remove): try once more now.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    env.logger.Warn("self-delete: removing current dir failed", "exe", exe, "error", ec.message());
  } else {
    env.logger.Info("self-delete: current binary removed (the running process keeps its copy until exit)", "exe", exe,
                    "current_dir", dir);
  }
}

}  // namespace tq::cli
