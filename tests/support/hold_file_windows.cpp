/*
 * Opens a file for reading with read sharing only, so renaming or deleting over it fails until the
 * returned thread closes the handle after the delay.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/base/win32.h"
#include "tests/support/hold_file.h"

namespace tq::testsupport {

std::thread HoldOpen(const std::string& path, std::chrono::milliseconds hold) {
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
  return std::thread([h, hold] {
    std::this_thread::sleep_for(hold);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  });
}

}  // namespace tq::testsupport
