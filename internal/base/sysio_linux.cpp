#include "internal/base/sysio.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tq::sysio {

bool LocalTime(std::time_t t, std::tm& tm, long& offsetSeconds) {
  if (localtime_r(&t, &tm) == nullptr) return false;
  offsetSeconds = tm.tm_gmtoff;
  return true;
}

int OpenLog(const std::string& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0640);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int64_t FileSize(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

long Write(int fd, const char* data, size_t size) { return static_cast<long>(::write(fd, data, size)); }

int Close(int fd) { return ::close(fd); }

int Remove(const std::string& path) { return ::unlink(path.c_str()); }

int Rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }

void BlockSignalsInThisThread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace tq::sysio
