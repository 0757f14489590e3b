#include "internal/base/sysio.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <climits>

#include "internal/base/win32.h"

namespace tq::sysio {

bool LocalTime(std::time_t t, std::tm& tm, long& offsetSeconds) {
  if (localtime_s(&tm, &t) != 0) return false;
  // The offset is what separates the local fields from the same instant in UTC.
  std::tm copy = tm;
  std::time_t asUTC = _mkgmtime(&copy);
  if (asUTC == static_cast<std::time_t>(-1)) return false;
  offsetSeconds = static_cast<long>(asUTC - t);
  return true;
}

int OpenLog(const std::string& path, bool truncate) {
  int flags = _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT | (truncate ? _O_TRUNC : 0);
  int fd = -1;
  // Readers and the rotation's rename may share the file.
  errno_t err = _wsopen_s(&fd, win32::Widen(path).c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return fd;
}

int64_t FileSize(int fd) {
  if (fd < 0) return 0;
  int64_t n = _filelengthi64(fd);
  return n < 0 ? 0 : n;
}

long Write(int fd, const char* data, size_t size) {
  unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
  return _write(fd, data, chunk);
}

int Close(int fd) { return _close(fd); }

int Remove(const std::string& path) {
  if (DeleteFileW(win32::Widen(path).c_str())) return 0;
  int err = win32::ErrnoFromCode(GetLastError());
  errno = err != 0 ? err : EIO;
  return -1;
}

int Rename(const std::string& from, const std::string& to) {
  if (MoveFileExW(win32::Widen(from).c_str(), win32::Widen(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  int err = win32::ErrnoFromCode(GetLastError());
  errno = err != 0 ? err : EIO;
  return -1;
}

// Windows has no asynchronous signals aimed at threads.
void BlockSignalsInThisThread() {}

}  // namespace tq::sysio
