/*
 * Implements the Linux host layer. LinuxPlatform answers path questions from an optional data
 * directory override, falling back to the shared tq path helpers when the override is empty, and
 * derives every versioned-layout path (binary, versions directory, binary name) from those
 * answers. Host facts come from sysfs, /etc files, uname and gethostname. The hardware id is
 * picked by resolveHardwareID from a DMI UUID reader and a machine-id reader. Replacing,
 * recovering and restarting the binary go to the same shared layout and restart helpers the
 * Windows layer uses. LinuxPlatform sits in an anonymous namespace, so callers get one through
 * NewPlatform.
 */
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/paths.h"
#include "internal/platform/layout.h"
#include "internal/platform/platform.h"
#include "internal/platform/restart_self.h"
#include "internal/platform/service_control.h"

namespace tq::platform {
namespace {

// Facts about the host itself; never relocated.
constexpr const char* kProductUUID = "/sys/class/dmi/id/product_uuid";
constexpr const char* kMachineID = "/etc/machine-id";
constexpr const char* kOSRelease = "/etc/os-release";

// Chosen at compile time from the target macros; a build for any other architecture reports
// "unknown" instead of failing.
constexpr const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform(std::string dataDir, std::shared_ptr<ServiceControl> services)
      : dataDir_(std::move(dataDir)), services_(std::move(services)) {}

  // The running binary lives at <data>/current/tq-agent, a plain copy of one entry under
  // versions/, so both paths follow any data directory override.
  std::string BinaryPath() const override { return DataDir() + "/current/" + VersionedBinaryName(); }
  // Not affected by the data directory override; it always comes from the shared default.
  std::string ConfigDir() const override { return tq::ConfigDir(); }
  std::string DataDir() const override { return dataDir_.empty() ? tq::DataDir() : dataDir_; }
  // With an override, logs sit under it as <data>/logs; without one they go to the shared log
  // location, which need not be under the data directory.
  std::string LogDir() const override { return dataDir_.empty() ? tq::LogDir() : dataDir_ + "/logs"; }
  std::string VersionsDir() const override { return DataDir() + "/versions"; }
  std::string VersionedBinaryName() const override { return "tq-agent"; }

  // Creates the data directory before the log directory and stops at the first failure; calling it
  // again succeeds, since existing directories only get their mode reset.
  Status EnsureDirectories() const override {
    for (const std::string& dir : {DataDir(), LogDir()}) {
      if (auto st = MkdirAll(dir, 0750); !st) return Fail(Wrap(st.error(), fmt::format("creating directory {}", dir)));
      // A directory found with looser bits (0777 from a careless install) is tightened too.
      if (::chmod(dir.c_str(), 0750) != 0)
        return Fail(Wrap(Error::FromErrno(errno, "chmod", dir), fmt::format("creating directory {}", dir)));
    }
    return Ok();
  }

  Result<std::string> HardwareID() const override {
    return resolveHardwareID(
        []() -> Result<std::string> {
          // A read error is returned as is, so resolveHardwareID can include it in its message and
          // move on to the second reader.
          TQ_ASSIGN_OR_RETURN(std::string v, ReadFile(kProductUUID));
          // sysfs ends the value with a line feed of its own; it is not part of the UUID.
          if (v.ends_with('\n')) v.pop_back();
          return v;
        },
        []() -> Result<std::string> {
          // The wrapper text names MachineGuid so messages match the Windows reader;
          // checkMachineGUID then trims and validates the file contents.
          auto raw = ReadFile(kMachineID);
          if (!raw) return Fail(Wrap(raw.error(), "reading MachineGuid"));
          return checkMachineGUID(*raw);
        });
  }

  Result<std::string> Hostname() const override {
    // Zeroed and one byte larger than the size passed below, so the name stays NUL-terminated even
    // if gethostname truncates it.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0)
      return Fail(Wrap(Error::FromErrno(errno, "gethostname"), "reading hostname"));
    return std::string(buf);
  }

  std::map<std::string, std::string> OSInfo() const override {
    struct utsname u {};
    // A failing uname leaves the version empty instead of failing the call, and a missing
    // os-release gives an empty distro, so the map always has these four keys.
    std::string release = ::uname(&u) == 0 ? u.release : "";
    auto doc = ReadFile(kOSRelease);
    return {
        {"os", "linux"}, {"arch", archName()}, {"version", release}, {"distro", doc ? osReleasePrettyName(*doc) : ""}};
  }

  Status SetFilePermissions(std::string_view path) const override {
    std::string p(path);
    // chmod runs first, so a missing path reports the chmod error and chown is never tried.
    if (::chmod(p.c_str(), 0600) != 0)
      return Fail(Wrap(Error::FromErrno(errno, "chmod", p), fmt::format("setting permissions on {}", p)));
    // Only a root process may hand the file to root; others keep their own.
    if (::geteuid() == 0 && ::chown(p.c_str(), 0, 0) != 0)
      return Fail(Wrap(Error::FromErrno(errno, "chown", p), fmt::format("setting permissions on {}", p)));
    return Ok();
  }

  Status RepointCurrent(std::string_view version) const override { return repointCurrent(layout(), version); }
  Result<bool> RecoverCurrentIfMissing(std::string_view fallback) const override {
    return recoverCurrentIfMissing(layout(), fallback);
  }
  Status RestartSelf(const Context& ctx) const override { return restartSelf(ctx, services_); }

 private:
  // Rebuilt on each call from the public accessors, so the shared helpers see exactly the paths
  // callers see, override included.
  LayoutPaths layout() const { return {BinaryPath(), VersionsDir(), VersionedBinaryName()}; }

  std::string dataDir_;
  std::shared_ptr<ServiceControl> services_;
};

}  // namespace

std::shared_ptr<const Platform> NewPlatform(std::string dataDirOverride, std::shared_ptr<ServiceControl> services) {
  // A null service controller is replaced with the default one, so RestartSelf always has one to
  // use.
  if (!services) services = NewServiceControl();
  return std::make_shared<LinuxPlatform>(std::move(dataDirOverride), std::move(services));
}

}  // namespace tq::platform
