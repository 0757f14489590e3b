// The host as both programs see it: where files live, the machine's stable
// identity, its name and operating system, locking a file down to the
// system's administrators, and the versioned binary layout with the
// operation that keeps the agent service running.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tq {
class Context;
}

namespace tq::platform {

class ServiceControl;

class Platform {
 public:
  virtual ~Platform() = default;

  // The binary the agent service runs: <data>/current/<binary name>.
  virtual std::string BinaryPath() const = 0;
  virtual std::string ConfigDir() const = 0;
  virtual std::string DataDir() const = 0;
  // Data directory, then log directory, each with parents, bits 0750.
  [[nodiscard]] virtual Status EnsureDirectories() const = 0;
  [[nodiscard]] virtual Result<std::string> HardwareID() const = 0;
  [[nodiscard]] virtual Result<std::string> Hostname() const = 0;
  virtual std::string LogDir() const = 0;
  // Exactly the keys os, arch, version, distro.
  virtual std::map<std::string, std::string> OSInfo() const = 0;
  // Restores a missing current binary from the fallback version; true when it did.
  [[nodiscard]] virtual Result<bool> RecoverCurrentIfMissing(std::string_view fallbackVersion) const = 0;
  // Makes the current binary a byte-exact copy of that version's, in one rename.
  [[nodiscard]] virtual Status RepointCurrent(std::string_view version) const = 0;
  // Starts the agent service unless it is running or starting; never stops it.
  [[nodiscard]] virtual Status RestartSelf(const Context& ctx) const = 0;
  // Restricts a file to the system and administrators.
  [[nodiscard]] virtual Status SetFilePermissions(std::string_view path) const = 0;
  virtual std::string VersionedBinaryName() const = 0;
  virtual std::string VersionsDir() const = 0;
};

// The host's implementation. An empty `dataDirOverride` means the system
// data directory (relocated under TQ_AGENT_ROOT when that is set). Service
// control defaults to the host's service manager.
std::shared_ptr<const Platform> NewPlatform(std::string dataDirOverride = {},
                                            std::shared_ptr<ServiceControl> services = nullptr);

// Name of the agent's own service.
inline constexpr std::string_view kAgentServiceName = "tq-agent";

// ---- portable logic shared by the OS implementations ----

// False for empty text, the placeholders firmware and hypervisors leave in
// SMBIOS, and values made only of zeros and dashes.
bool isValidHardwareID(std::string_view s);

// The SMBIOS UUID when it reads and is valid (returned exactly as read),
// else the machine GUID; `readSMBIOS` returns the raw value or its read
// error, `readMachineGUID` the already checked fallback or its error.
[[nodiscard]] Result<std::string> resolveHardwareID(const std::function<Result<std::string>()>& readSMBIOS,
                                                    const std::function<Result<std::string>()>& readMachineGUID);

// Trims and checks a raw machine GUID ("MachineGuid empty or invalid").
[[nodiscard]] Result<std::string> checkMachineGUID(std::string_view raw);

// The parts of Windows' OSVERSIONINFOEXW that name the product.
struct WindowsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint8_t productType = 0;  // 1 = workstation
};
std::string windowsProductName(const WindowsVersion& v);

// PRETTY_NAME of an os-release document ("" when absent); quotes and the
// shell escapes of that format are undone.
std::string osReleasePrettyName(std::string_view osRelease);

}  // namespace tq::platform
