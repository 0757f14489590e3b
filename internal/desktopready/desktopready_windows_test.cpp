/*
 * Tests the registry setup-state check against a scratch tree under HKCU, and the Windows boot ID.
 * The fixture gives each test process its own key prefix and writes values at paths laid out like
 * the machine keys. state() then runs registrySetupState with HKCU as root and that prefix.
 * TearDown deletes the whole tree after each test. The boot ID test checks that the ID is
 * non-empty, positive, not in the future and the same on a second call.
 */
#include <windows.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/win32.h"
#include "internal/desktopready/desktopready.h"
#include "internal/desktopready/setup_state_windows.h"

namespace tq::desktopready {
namespace {

using ::testing::StartsWith;

// A scratch tree under HKCU laid out like the machine keys.
class SetupKeys : public ::testing::Test {
 protected:
  // The process ID keeps concurrent test processes apart. The trailing backslash matters because
  // registrySetupState joins prefix and path with no separator.
  void SetUp() override { prefix_ = "Software\\tq-test-" + std::to_string(GetCurrentProcessId()) + "\\"; }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, win32::Widen(prefix_).c_str()); }

  void setString(const std::string& path, const std::string& name, const std::string& value) {
    HKEY k = create(path);
    std::wstring v = win32::Widen(value);
    RegSetValueExW(k, win32::Widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  void setDword(const std::string& path, const std::string& name, DWORD value) {
    HKEY k = create(path);
    RegSetValueExW(k, win32::Widen(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(k);
  }
  std::pair<bool, std::string> state() { return registrySetupState(HKEY_CURRENT_USER, prefix_); }

  std::string prefix_;

 private:
  // Creates the key, and any missing parents, under the prefix with full access. The caller must
  // close the returned handle.
  HKEY create(const std::string& path) {
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, win32::Widen(prefix_ + path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                    nullptr);
    return k;
  }
};

constexpr const char* kState = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";

TEST_F(SetupKeys, CompleteOnlyWhenAllThreeSayDone) {
  // The padding and CRLF check that the value is trimmed before it is compared.
  setString(kState, "ImageState", "  IMAGE_STATE_COMPLETE \r\n");
  setDword("SYSTEM\\Setup", "OOBEInProgress", 0);
  setDword("SYSTEM\\Setup", "SystemSetupInProgress", 0);
  EXPECT_EQ(state(), std::make_pair(true, std::string()));

  setDword("SYSTEM\\Setup", "SystemSetupInProgress", 1);
  EXPECT_EQ(state(), std::make_pair(false, std::string()));
  setDword("SYSTEM\\Setup", "SystemSetupInProgress", 0);
  setString(kState, "ImageState", "IMAGE_STATE_UNDEPLOYABLE");
  EXPECT_EQ(state(), std::make_pair(false, std::string()));
}

TEST_F(SetupKeys, UnreadableStateIsCompleteWithTheRegistryError) {
  // The state key cannot even be opened, so the error has an empty value name and reads
  // "HKLM\<kState>: ..." with no value part.
  auto s = state();  // nothing there
  EXPECT_TRUE(s.first);
  EXPECT_THAT(s.second, StartsWith(std::string("os_state_unknown:HKLM\\") + kState + ": "));

  setString(kState, "ImageState", "IMAGE_STATE_COMPLETE");
  setDword("SYSTEM\\Setup", "SystemSetupInProgress", 0);
  // SYSTEM\Setup now exists because setDword created it, so opening succeeds and the value read
  // fails, and the message gains "\OOBEInProgress".
  s = state();  // OOBEInProgress missing: read in order, stops there
  EXPECT_TRUE(s.first);
  EXPECT_THAT(s.second, StartsWith("os_state_unknown:HKLM\\SYSTEM\\Setup\\OOBEInProgress: "));

  // A REG_SZ value where RRF_RT_REG_DWORD is required makes RegGetValueW fail, which is reported
  // the same way as a missing value.
  setString("SYSTEM\\Setup", "OOBEInProgress", "0");  // wrong type
  s = state();
  EXPECT_TRUE(s.first);
  EXPECT_THAT(s.second, StartsWith("os_state_unknown:HKLM\\SYSTEM\\Setup\\OOBEInProgress: "));
}

TEST(WindowsBootID, StableAndInThePast) {
  std::string id = bootID();
  ASSERT_FALSE(id.empty());
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_GT(std::stoll(id), 0);
  // The uptime subtracted is never negative, so the ID can never be later than the current time.
  EXPECT_LE(std::stoll(id), now.count());
  EXPECT_EQ(bootID(), id);
}

}  // namespace
}  // namespace tq::desktopready
