#include "internal/base/sysio.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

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

// An auto-reset waitable timer: a wait consumes its signal, so a ring
// whose entry was cancelled meanwhile costs one look, not a spin.
struct Alarm::Impl {
  HANDLE timer = nullptr;
  HANDLE wake = nullptr;
};

Alarm::Alarm() : impl_(new Impl) {
  impl_->timer = ::CreateWaitableTimerW(nullptr, FALSE, nullptr);
  impl_->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (impl_->timer == nullptr || impl_->wake == nullptr) std::abort();  // no timers at all: nothing can run
}

Alarm::~Alarm() {
  ::CloseHandle(impl_->timer);
  ::CloseHandle(impl_->wake);
  delete impl_;
}

void Alarm::Set(std::optional<std::chrono::steady_clock::time_point> when) {
  if (!when) {
    ::CancelWaitableTimer(impl_->timer);
    return;
  }
  // Relative due times, in 100 ns units, negative; at least one unit.
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*when - std::chrono::steady_clock::now()).count();
  LARGE_INTEGER due;
  due.QuadPart = -std::max<long long>(left / 100, 1);
  ::SetWaitableTimer(impl_->timer, &due, 0, nullptr, nullptr, FALSE);
}

void Alarm::Wait() {
  HANDLE both[2] = {impl_->timer, impl_->wake};
  ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
}

void Alarm::Interrupt() { ::SetEvent(impl_->wake); }

}  // namespace tq::sysio
