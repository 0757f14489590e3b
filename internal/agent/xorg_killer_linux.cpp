// The escalation of a stop on Linux: the X server of the session's display is
// asked to end, then killed when it does not within the grace period. The
// streaming service's watchdog then reaps the session.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/stop_session.h"

namespace tq::agent {

namespace {
using namespace std::chrono_literals;

// Splits /proc/<pid>/cmdline on its NUL separators; if the file cannot be read, for instance
// because the process exited meanwhile, the vector is empty and isXorgServing rejects it.
std::vector<std::string> cmdlineOf(int pid) {
  std::ifstream f(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(f, arg, '\0')) args.push_back(arg);
  return args;
}

// Needs argv[0]'s basename to be exactly Xorg and a later argument to equal the display exactly,
// so /usr/bin/Xorg with :73910 does not serve :7391.
bool isXorgServing(const std::vector<std::string>& args, const std::string& display) {
  if (args.empty()) return false;
  std::string exe = args[0];
  if (auto slash = exe.rfind('/'); slash != std::string::npos) exe = exe.substr(slash + 1);
  if (exe != "Xorg") return false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == display) return true;
  }
  return false;
}

// Gone, or a zombie nobody has reaped yet: either way it serves nothing.
bool exited(int pid) {
  // Signal 0 only probes; ESRCH means the pid is gone, while any other failure falls through to
  // the stat check.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain ')', so the last one is used; the state
  // letter sits two characters after it.
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
  return stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}
}  // namespace

Result<std::vector<int>> killXorgOnDisplay(const std::string& display, std::chrono::nanoseconds grace) {
  // Only displays of the form :N are accepted, so a name like wts:2 fails here.
  if (display.empty() || display[0] != ':') {
    return Fail(fmt::format("{} is not an X display", display));
  }
  DIR* dir = ::opendir("/proc");
  if (!dir) return Fail(Error::FromErrno(errno, "open", "/proc"));
  std::vector<int> pids;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only /proc entries that are entirely a positive decimal number are taken as processes.
    if (!end || *end != '\0' || pid <= 0) continue;
    if (isXorgServing(cmdlineOf(static_cast<int>(pid)), display)) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  if (pids.empty()) return Fail(fmt::format("no Xorg process serves display {}", display));

  std::vector<int> signalled;
  for (int pid : pids) {
    if (::kill(pid, SIGTERM) == 0) signalled.push_back(pid);
  }
  // The error is the errno left by the last failed kill.
  if (signalled.empty()) return Fail(Error::FromErrno(errno, fmt::format("kill {}", pids.front())));

  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    bool all = true;
    for (int pid : signalled) all = all && exited(pid);
    if (all) return signalled;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  // SIGKILL goes out without a further wait; the returned pids are those sent SIGTERM, whether or
  // not they have died yet.
  for (int pid : signalled) {
    if (!exited(pid)) ::kill(pid, SIGKILL);
  }
  return signalled;
}

}  // namespace tq::agent
