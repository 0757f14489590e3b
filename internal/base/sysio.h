// The few system calls that base's portable files (the logger, time
// formatting, the timer thread) need, one form per OS. Internal to base.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace tq::sysio {

// Local calendar fields of `t` and the zone's offset east of UTC in seconds;
// false when the system cannot tell.
bool LocalTime(std::time_t t, std::tm& tm, long& offsetSeconds);

// Opens a log file for appending (created 0640 where modes exist; truncated
// first when asked); -1 with errno set on failure.
int OpenLog(const std::string& path, bool truncate);
// Size of an open file, 0 when unknown.
int64_t FileSize(int fd);
// One write: the count written, or -1 with errno set (EINTR is retried by
// the caller).
long Write(int fd, const char* data, size_t size);
int Close(int fd);
int Remove(const std::string& path);
int Rename(const std::string& from, const std::string& to);

// Keeps asynchronous signals away from a helper thread, so they reach the
// program's own threads (and WithSignals).
void BlockSignalsInThisThread();

// A one-shot wake-up at a steady-clock time for the timer thread. Setting,
// moving or clearing it from another thread does not wake the waiter, so a
// deadline that is cancelled or moved costs a system call, not a context
// switch. Set and Wait may run on different threads at once.
class Alarm {
 public:
  Alarm();
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Rings at `when` (at once when it has passed); nullopt clears it.
  void Set(std::optional<std::chrono::steady_clock::time_point> when);
  // Blocks until the alarm rings or Interrupt is called. May return early;
  // the caller looks at its own state again.
  void Wait();
  void Interrupt();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tq::sysio
