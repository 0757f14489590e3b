/*
 * Implements base's system-call layer for Linux with POSIX calls. The file helpers are thin
 * wrappers that report failure as -1 with errno, except FileSize, which reports 0. Alarm pairs a
 * monotonic timerfd with an eventfd. Set arms the timerfd at an absolute time, Interrupt bumps the
 * eventfd, and Wait polls both and drains whichever became readable, so the next Wait blocks
 * again.
 */
#include "internal/base/sysio.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tq::sysio {

bool LocalTime(std::time_t t, std::tm& tm, long& offsetSeconds) {
  if (localtime_r(&t, &tm) == nullptr) return false;
  // tm_gmtoff is filled by localtime_r and is already seconds east of UTC, so no arithmetic is
  // needed.
  offsetSeconds = tm.tm_gmtoff;
  return true;
}

int OpenLog(const std::string& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd;
  // Only EINTR is retried; any other failure returns -1 with open's errno.
  do {
    fd = ::open(path.c_str(), flags, 0640);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int64_t FileSize(int fd) {
  struct stat st {};
  // A negative descriptor and a failing fstat both give 0, the "unknown" size.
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
  // Changes only the calling thread's mask; threads it starts later inherit it.
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// steady_clock is CLOCK_MONOTONIC, so its time points arm the timerfd as
// they are.
struct Alarm::Impl {
  int timer = -1;
  int wake = -1;
};

Alarm::Alarm() : impl_(new Impl) {
  impl_->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->timer < 0 || impl_->wake < 0) std::abort();  // no timers at all: nothing can run
}

Alarm::~Alarm() {
  ::close(impl_->timer);
  ::close(impl_->wake);
  delete impl_;
}

void Alarm::Set(std::optional<std::chrono::steady_clock::time_point> when) {
  itimerspec due{};
  if (when) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when->time_since_epoch()).count();
    // A time point at or before the epoch would leave it_value all zero, which disarms the timer;
    // 1 ns has long passed, so the alarm rings at once.
    if (ns < 1) ns = 1;  // zero would disarm
    due.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    due.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  ::timerfd_settime(impl_->timer, TFD_TIMER_ABSTIME, &due, nullptr);
}

void Alarm::Wait() {
  pollfd fds[2] = {{impl_->timer, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
  // A failed poll, for instance one interrupted by EINTR, returns without draining; the caller
  // looks at its state again.
  if (::poll(fds, 2, -1) <= 0) return;
  uint64_t n;
  // The reads reset the expiry count and the event counter; both descriptors are nonblocking, so a
  // read can never hang.
  if (fds[0].revents & POLLIN) (void)!::read(impl_->timer, &n, sizeof n);
  if (fds[1].revents & POLLIN) (void)!::read(impl_->wake, &n, sizeof n);
}

void Alarm::Interrupt() {
  uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}

}  // namespace tq::sysio
