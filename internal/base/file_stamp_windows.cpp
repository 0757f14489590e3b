#include <windows.h>

#include "internal/base/file_stamp.h"
#include "internal/base/win32.h"

namespace tq {

namespace {

// FILETIME-style ticks (100 ns since 1601) as Unix nanoseconds.
int64_t unixNs(LARGE_INTEGER t) {
  constexpr int64_t kEpochDelta = 116444736000000000;  // 1601 to 1970 in 100 ns ticks
  return (t.QuadPart - kEpochDelta) * 100;
}

}  // namespace

std::optional<FileStamp> StampOf(const std::string& path) {
  // Opened for attributes only and shared in every way, so no writer is held up.
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION id{};
  FILE_BASIC_INFO times{};
  const bool ok =
      GetFileInformationByHandle(h, &id) && GetFileInformationByHandleEx(h, FileBasicInfo, &times, sizeof times);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return FileStamp{
      .device = id.dwVolumeSerialNumber,
      .inode = (static_cast<uint64_t>(id.nFileIndexHigh) << 32) | id.nFileIndexLow,
      .size = static_cast<int64_t>((static_cast<uint64_t>(id.nFileSizeHigh) << 32) | id.nFileSizeLow),
      .modifiedNs = unixNs(times.LastWriteTime),
      .changedNs = unixNs(times.ChangeTime),
  };
}

}  // namespace tq
