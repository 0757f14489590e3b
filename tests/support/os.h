// Operating-system facts tests check or arrange, so the tests themselves need
// no POSIX headers: file times and modes, process ids.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace tq::testsupport {

// Sets the access and modification times; false when the file is missing.
inline bool SetModTime(const std::string& path, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  return ::utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
}

// Sets the permission bits exactly; false when the file is missing.
inline bool SetFileMode(const std::string& path, unsigned mode) {
  std::error_code ec;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode & 07777),
                               std::filesystem::perm_options::replace, ec);
  return !ec;
}

// Sets the process umask for its lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

inline long OwnPid() { return static_cast<long>(::getpid()); }
inline long ParentPid() { return static_cast<long>(::getppid()); }
inline bool RunningAsRoot() { return ::geteuid() == 0; }

// A pid that no process has: a child that exited and was reaped.
inline long DeadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<long>(pid);
}

// Sends `sig` to the process `pid`; false when it cannot.
inline bool SendSignal(long pid, int sig) { return ::kill(static_cast<pid_t>(pid), sig) == 0; }

// Whether a process with this pid exists (a zombie counts).
inline bool ProcessExists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

}  // namespace tq::testsupport
