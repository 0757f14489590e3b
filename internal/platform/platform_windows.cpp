/*
 * Implements the Windows host layer. WindowsPlatform builds its paths with join from an optional
 * data directory override, keeps configuration in the data directory, and hands the versioned
 * binary layout and restarts to the same shared helpers as Linux. The hardware id comes from
 * resolveHardwareID, trying the firmware SMBIOS UUID first and the registry MachineGuid second. OS
 * facts come from RtlGetVersion and windowsProductName. SetFilePermissions replaces a file's
 * access list with a protected one, and NewPlatform fills in a default service controller when
 * none is given.
 */
#include <windows.h>
// (after windows.h)
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/win32.h"
#include "internal/platform/layout.h"
#include "internal/platform/platform.h"
#include "internal/platform/restart_self.h"
#include "internal/platform/service_control.h"
#include "internal/platform/smbios.h"

namespace tq::platform {
namespace {

// `dir` joined with `name`, one separator between them.
std::string join(std::string dir, std::string_view name) {
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  // Trailing slashes and backslashes are stripped first, so "D:\data\" joined with "logs" gives
  // "D:\data\logs".
  return dir + "\\" + std::string(name);
}

Result<std::string> readSMBIOSUUID() {
  // The provider signature is packed into a DWORD with 'R' in the high byte and passed to both
  // calls below.
  constexpr DWORD kRSMB = 'R' << 24 | 'S' << 16 | 'M' << 8 | 'B';
  // The first call, with no buffer, returns the size needed; 0 means the table could not be read.
  UINT size = GetSystemFirmwareTable(kRSMB, 0, nullptr, 0);
  if (size == 0) return Fail(win32::FromCode(GetLastError(), "GetSystemFirmwareTable"));
  std::string raw(size, '\0');
  UINT got = GetSystemFirmwareTable(kRSMB, 0, raw.data(), size);
  // Zero or a size beyond the buffer counts as failure; otherwise the buffer is cut to the bytes
  // written.
  if (got == 0 || got > size) return Fail(win32::FromCode(GetLastError(), "GetSystemFirmwareTable"));
  raw.resize(got);
  return smbiosSystemUUID(raw);
}

Result<std::string> readMachineGUID() {
  HKEY key = nullptr;
  // KEY_WOW64_64KEY reads the 64-bit registry view, so a 32-bit build sees the same value as a
  // 64-bit one.
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                             KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (rc != ERROR_SUCCESS)
    return Fail(Wrap(win32::FromCode(static_cast<DWORD>(rc), "RegOpenKeyEx"),
                     "opening HKLM\\SOFTWARE\\Microsoft\\Cryptography"));
  DWORD bytes = 0;
  // The first RegGetValueW, with no buffer, only reports the byte size; the second reads into a
  // buffer with one extra wchar_t of room.
  rc = RegGetValueW(key, nullptr, L"MachineGuid", RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  std::wstring value;
  if (rc == ERROR_SUCCESS) {
    value.resize(bytes / sizeof(wchar_t) + 1);
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    rc = RegGetValueW(key, nullptr, L"MachineGuid", RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
  }
  // The key is closed before the result is checked, so it is released on both the success and the
  // failure path.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS)
    return Fail(Wrap(win32::FromCode(static_cast<DWORD>(rc), "RegGetValue"), "reading MachineGuid"));
  // Cut at the first NUL, since the reported size can include the terminator.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return checkMachineGUID(win32::Narrow(value));
}

WindowsVersion runningVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll != nullptr
                ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                : nullptr;
  // RtlGetVersion is looked up in ntdll at run time; if it is missing or fails, an all-zero
  // version is returned, which OSInfo shows as "0.0.0".
  if (fn == nullptr || fn(&info) != 0) return {};
  return WindowsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber, info.wProductType};
}

class WindowsPlatform final : public Platform {
 public:
  WindowsPlatform(std::string dataDir, std::shared_ptr<ServiceControl> services)
      : dataDir_(std::move(dataDir)), services_(std::move(services)) {}

  std::string BinaryPath() const override { return join(join(DataDir(), "current"), VersionedBinaryName()); }
  // Configuration shares the data directory on Windows, override included.
  std::string ConfigDir() const override { return DataDir(); }
  std::string DataDir() const override { return dataDir_.empty() ? tq::DataDir() : dataDir_; }
  std::string LogDir() const override { return join(DataDir(), "logs"); }
  std::string VersionsDir() const override { return join(DataDir(), "versions"); }
  std::string VersionedBinaryName() const override { return "tq-agent.exe"; }

  // Creates the data directory and then the log directory, stopping at the first failure.
  Status EnsureDirectories() const override {
    for (const std::string& dir : {DataDir(), LogDir()}) {
      if (auto st = MkdirAll(dir, 0750); !st) return Fail(Wrap(st.error(), fmt::format("creating directory {}", dir)));
    }
    return Ok();
  }

  Result<std::string> HardwareID() const override { return resolveHardwareID(readSMBIOSUUID, readMachineGUID); }

  Result<std::string> Hostname() const override {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // On input n is the buffer size in characters; on success it holds the name's length without
    // the terminator, which bounds the view below.
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(buf, &n))
      return Fail(Wrap(win32::FromCode(GetLastError(), "GetComputerName"), "reading hostname"));
    return win32::Narrow(std::wstring_view(buf, n));
  }

  std::map<std::string, std::string> OSInfo() const override {
    WindowsVersion v = runningVersion();
    // Always four keys; a failed version read still yields entries, with "0.0.0" and whatever
    // windowsProductName gives for a zero version.
    return {{"os", "windows"},
            {"arch", "amd64"},
            {"version", fmt::format("{}.{}.{}", v.major, v.minor, v.build)},
            {"distro", windowsProductName(v)}};
  }

  // A protected access list (inherited entries removed) granting full
  // control to LocalSystem and Administrators only: what icacls
  // /inheritance:r /grant:r *S-1-5-18:(F) /grant:r *S-1-5-32-544:(F) leaves
  // on a file that had no explicit entries, set through the API.
  Status SetFilePermissions(std::string_view path) const override {
    const std::string p(path);
    auto fail = [&](DWORD code, std::string_view step) {
      return Fail(Wrap(win32::FromCode(code, step, p), fmt::format("setting permissions on {}", p)));
    };
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &sd,
                                                              nullptr))
      return fail(GetLastError(), "building access list for");
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // dacl points into sd, so sd may only be freed after SetNamedSecurityInfoW has used it.
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    std::wstring wide = win32::Widen(p);
    // PROTECTED_DACL_SECURITY_INFORMATION stops the file inheriting entries from its parent, so
    // only the two entries in the string remain.
    DWORD rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     dacl, nullptr);
    LocalFree(sd);
    if (rc != ERROR_SUCCESS) return fail(rc, "set access list");
    return Ok();
  }

  Status RepointCurrent(std::string_view version) const override { return repointCurrent(layout(), version); }
  Result<bool> RecoverCurrentIfMissing(std::string_view fallback) const override {
    return recoverCurrentIfMissing(layout(), fallback);
  }
  Status RestartSelf(const Context& ctx) const override { return restartSelf(ctx, services_); }

 private:
  LayoutPaths layout() const { return {BinaryPath(), VersionsDir(), VersionedBinaryName()}; }

  std::string dataDir_;
  std::shared_ptr<ServiceControl> services_;
};

}  // namespace

std::shared_ptr<const Platform> NewPlatform(std::string dataDirOverride, std::shared_ptr<ServiceControl> services) {
  // A null service controller is replaced with the default, so RestartSelf always has one to use.
  if (!services) services = NewServiceControl();
  return std::make_shared<WindowsPlatform>(std::move(dataDirOverride), std::move(services));
}

}  // namespace tq::platform
