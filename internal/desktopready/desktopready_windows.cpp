// Windows facts behind readiness: the setup state in the registry and the
// boot time from GetTickCount64.
#include <windows.h>

#include <chrono>
#include <mutex>
#include <string>

#include "internal/base/text.h"
#include "internal/base/win32.h"
#include "internal/desktopready/desktopready.h"
#include "internal/desktopready/setup_state_windows.h"

namespace tq::desktopready {

namespace {

// "HKLM\<path>[\<name>]: <cause>", unwrapping to the cause.
Error regError(std::string_view path, std::string_view name, LSTATUS code) {
  Error cause(win32::MessageText(static_cast<DWORD>(code)));
  // The text always says HKLM and prints the path without the prefix, even when another root or
  // prefix was opened. This is why test runs under HKCU still expect "HKLM\...".
  std::string text = "HKLM\\" + std::string(path);
  if (!name.empty()) text += "\\" + std::string(name);
  return Error::Wrapped(text + ": " + cause.message(), cause);
}

// Owns one open registry handle and closes it when it goes out of scope. Copying is deleted, so
// the handle is closed exactly once.
struct Key {
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h != nullptr) RegCloseKey(h);
  }
};

// Opens prefix+path with no separator added, for querying values only. KEY_WOW64_64KEY selects the
// 64-bit registry view even from a 32-bit process. On success the handle lands in key.h.
LSTATUS openKey(HKEY root, std::string_view prefix, std::string_view path, Key& key) {
  return RegOpenKeyExW(root, win32::Widen(std::string(prefix) + std::string(path)).c_str(), 0,
                       KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key.h);
}

Result<std::string> readRegString(HKEY root, std::string_view prefix, std::string_view path, std::string_view name) {
  Key key;
  if (LSTATUS rc = openKey(root, prefix, path, key); rc != ERROR_SUCCESS) return Fail(regError(path, "", rc));
  const std::wstring wname = win32::Widen(name);
  DWORD bytes = 0;
  // A first call with no buffer only asks for the size in bytes, terminator included.
  LSTATUS rc = RegGetValueW(key.h, nullptr, wname.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  if (rc != ERROR_SUCCESS) return Fail(regError(path, name, rc));
  // The buffer gets one wide character more than reported. For example, 10 bytes gives 5 + 1 = 6
  // characters, so 12 bytes are offered to the second call.
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  rc = RegGetValueW(key.h, nullptr, wname.c_str(), RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
  if (rc != ERROR_SUCCESS) return Fail(regError(path, name, rc));
  // Cuts at the first null, which drops the terminator and the spare slot.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return win32::Narrow(value);
}

Result<DWORD> readRegDword(HKEY root, std::string_view prefix, std::string_view path, std::string_view name) {
  Key key;
  if (LSTATUS rc = openKey(root, prefix, path, key); rc != ERROR_SUCCESS) return Fail(regError(path, "", rc));
  DWORD value = 0, bytes = sizeof value;
  // RRF_RT_REG_DWORD restricts the accepted type, so a value stored as a string fails here instead
  // of being converted.
  LSTATUS rc = RegGetValueW(key.h, nullptr, win32::Widen(name).c_str(), RRF_RT_REG_DWORD, nullptr, &value, &bytes);
  if (rc != ERROR_SUCCESS) return Fail(regError(path, name, rc));
  return value;
}

}  // namespace

std::pair<bool, std::string> registrySetupState(void* rootKey, std::string_view prefix) {
  HKEY root = static_cast<HKEY>(rootKey);
  // Any read failure counts the setup as complete (true) and carries the registry error as the
  // note.
  auto unknown = [](const Error& e) { return std::pair<bool, std::string>{true, "os_state_unknown:" + e.message()}; };
  // The three values are read in this order, and the first failure ends the check. Later values
  // are not read.
  auto image = readRegString(root, prefix, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", "ImageState");
  if (!image) return unknown(image.error());
  auto oobe = readRegDword(root, prefix, "SYSTEM\\Setup", "OOBEInProgress");
  if (!oobe) return unknown(oobe.error());
  auto setup = readRegDword(root, prefix, "SYSTEM\\Setup", "SystemSetupInProgress");
  if (!setup) return unknown(setup.error());
  // Complete means the trimmed ImageState equals IMAGE_STATE_COMPLETE and both flags are exactly
  // 0. Any nonzero flag gives false. In both cases the note is empty.
  return {TrimSpace(*image) == "IMAGE_STATE_COMPLETE" && *oobe == 0 && *setup == 0, ""};
}

// The real check: HKLM with an empty prefix.
std::pair<bool, std::string> osSetupState() { return registrySetupState(HKEY_LOCAL_MACHINE, ""); }

// Estimates the boot moment in Unix seconds as wall-clock now minus uptime. It is computed once
// per process and then cached, so later calls return the same string. If kernel32 or
// GetTickCount64 cannot be resolved, the ID stays empty for the whole process. Example: now
// 1,000,000 s and 250,500 ms of ticks gives 250 s, so the ID is "999750".
std::string bootID() {
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] {
    using TickFn = ULONGLONG(WINAPI*)();
    // LOAD_LIBRARY_SEARCH_SYSTEM32 limits the lookup to the system directory.
    HMODULE k32 = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto fn = k32 != nullptr ? reinterpret_cast<TickFn>(reinterpret_cast<void*>(GetProcAddress(k32, "GetTickCount64")))
                             : nullptr;
    if (fn == nullptr) return;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    id = std::to_string(now - static_cast<int64_t>(fn() / 1000));
  });
  return id;
}

}  // namespace tq::desktopready
