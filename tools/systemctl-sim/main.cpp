// tq-systemctl-sim: a stand-in for systemctl on hosts without systemd. Units
// are real unit files under $TQ_AGENT_ROOT/etc/systemd/system; each started
// unit gets a detached supervisor process that runs its ExecStart, tracks the
// main pid and exit status, honours Type=notify, Restart=on-failure and
// TimeoutStopSec, and keeps the unit's state in
// $TQ_AGENT_ROOT/run/systemctl-sim/<unit>.state for the commands to read.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/proc.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHelp = R"(tq-systemctl-sim [OPTIONS...] COMMAND [UNIT...]

A systemctl stand-in for development hosts without systemd. Every path lives
under $TQ_AGENT_ROOT (required): unit files in etc/systemd/system/, unit state
and output in run/systemctl-sim/ (<unit>.state, <unit>.log).

Commands (systemd's output and exit codes):
  start UNIT...        run ExecStart detached (Environment= and the caller's
                       TQ_AGENT_ROOT; TQ_AGENT_SYSTEMCTL names this program);
                       waits for READY=1 (Type=notify), for the end of a
                       Type=oneshot run, or not at all with --no-block
  stop UNIT...         SIGTERM to the main process group, SIGKILL after
                       TimeoutStopSec (default 90s)
  restart UNIT...      stop, then start
  show UNIT...         properties (-p/--property=A,B; --value): Id, LoadState,
                       ActiveState, SubState, MainPID, ExecMainStatus,
                       ExecMainCode, Result, NRestarts, Type, Description,
                       FragmentPath, UnitFileState, ExecStart, Job (the pid
                       carrying out a restart, empty when none)
  is-active UNIT...    active/inactive/activating/deactivating/failed; exit 0
                       when active, else 3
  is-enabled UNIT...   enabled/disabled; exit 0 when enabled
  enable|disable UNIT  symlink in <WantedBy>.wants/ (default multi-user.target)
  status UNIT          a short summary
  daemon-reload        nothing to do: unit files are read at every command
  reset-failed UNIT    forgets a failed state

A unit that does not exist: "Unit X not found." and exit 5 for start, stop
and restart. Unit keys read: Description, Type (simple, notify, oneshot),
ExecStart, Environment, Restart (no, on-failure, always), RestartSec,
TimeoutStartSec, TimeoutStopSec, WantedBy. A running unit is stopped when
$TQ_AGENT_ROOT is removed; a root that does not exist is refused, and
queries (show, is-active, is-enabled, status) create nothing under it.
Options: --no-block, -q/--quiet, -p/--property, --value, --help.
)";

// Set from TQ_AGENT_ROOT in main before any command or the supervisor runs. unitDir, stateDir and
// the other path helpers all build on it, so none of them may be called earlier.
std::string gRoot;
// The root as this supervisor found it: a directory that was removed has no
// links left, even when something (the unit's program, still running) has
// made a new one by the same name.
int gRootFd = -1;
// With a descriptor (opened only in supervise), gone means that directory has zero links. Without
// one, gone means stat fails with ENOENT, so a root that exists but cannot be stat'ed for another
// reason counts as present.
bool rootGone() {
  struct stat st {};
  if (gRootFd >= 0) return ::fstat(gRootFd, &st) == 0 && st.st_nlink == 0;
  return ::stat(gRoot.c_str(), &st) != 0 && errno == ENOENT;
}
std::string unitDir() { return gRoot + "/etc/systemd/system"; }
std::string stateDir() { return gRoot + "/run/systemctl-sim"; }
// The unit name goes in unchanged, so "a.service" maps to run/systemctl-sim/a.service.state. The
// .lock, .log, .notify and .job files beside it share the same prefix.
std::string statePath(const std::string& u) { return stateDir() + "/" + u + ".state"; }
std::string jobPath(const std::string& u) { return stateDir() + "/" + u + ".job"; }

// The result is handed to children as TQ_AGENT_SYSTEMCTL and re-executed by spawnSupervisor and
// the no-block restart. The bare name is used only when /proc/self/exe cannot be read.
std::string selfPath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("tq-systemctl-sim") : p.string();
}

// A name with any dot is kept as is: "web" becomes "web.service", while "web.socket" or "a.b" stay
// untouched. main skips this for the internal __supervise verb, whose argument is already
// normalized.
std::string normalizeUnit(std::string u) {
  if (u.find('.') == std::string::npos) u += ".service";
  return u;
}

// Strips spaces, tabs, CR and LF at both ends. An all-whitespace string gives "" instead of
// reaching substr with npos.
std::string trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Words of a command line or Environment= value; double quotes group.
std::vector<std::string> splitWords(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  // have marks that a word has begun even when it is empty, so a "" b yields ["a", "", "b"]
  // instead of dropping the empty argument.
  bool inQuote = false, have = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      // Quotes only toggle grouping and are not copied, so say "hi there" gives the two words say
      // and hi there.
      inQuote = !inQuote;
      have = true;
    } else if (c == '\\' && i + 1 < s.size()) {
      cur += s[++i];
      have = true;
    } else if (!inQuote && (c == ' ' || c == '\t')) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

// "5", "5s", "200ms", "1min", "infinity".
std::chrono::milliseconds parseSpan(const std::string& v, std::chrono::milliseconds def) {
  std::string t = trim(v);
  if (t.empty()) return def;
  // infinity becomes one year (24*365 hours), longer than any wait below runs.
  if (t == "infinity") return std::chrono::hours(24 * 365);
  char* end = nullptr;
  // strtod reads the leading number and leaves end at the suffix: "200ms" gives n=200 and suffix
  // "ms"; "1.5s" gives 1500 ms. Text with no number gives n=0 and the whole text as suffix, so
  // "abc" returns def, while a bare "s" returns 0 ms.
  double n = std::strtod(t.c_str(), &end);
  std::string unit = trim(end);
  if (unit.empty() || unit == "s" || unit == "sec") return std::chrono::milliseconds(static_cast<int64_t>(n * 1000));
  if (unit == "ms" || unit == "msec") return std::chrono::milliseconds(static_cast<int64_t>(n));
  if (unit == "min" || unit == "m") return std::chrono::milliseconds(static_cast<int64_t>(n * 60000));
  // Any other suffix, such as "h" or "us", keeps the default.
  return def;
}

// Parsed settings of one unit file. A key that is absent keeps these defaults: type simple,
// restart no, wantedBy multi-user.target, a 100ms restart delay and 90s start and stop timeouts.
struct Unit {
  std::string name, path, description, type = "simple", restart = "no", wantedBy = "multi-user.target";
  // argv after word splitting. exec[0] goes straight to execve with no PATH search, so it must be
  // a path.
  std::vector<std::string> exec;
  // NAME=VALUE words in file order, appended to the child's environment after the inherited
  // variables.
  std::vector<std::string> env;
  std::chrono::milliseconds restartSec{100}, timeoutStart{90s}, timeoutStop{90s};
};

// Returns nullopt only when the file cannot be opened. Section headers are skipped, so a key
// counts in any section. A repeated key overrides the earlier one, except Environment, which
// accumulates.
std::optional<Unit> loadUnit(const std::string& name) {
  Unit u;
  u.name = name;
  u.path = unitDir() + "/" + name;
  std::ifstream in(u.path);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so Environment=A=B gives key Environment and value A=B.
    std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
    if (k == "Description")
      u.description = v;
    else if (k == "Type")
      u.type = v;
    else if (k == "Restart")
      u.restart = v;
    else if (k == "RestartSec")
      u.restartSec = parseSpan(v, u.restartSec);
    else if (k == "TimeoutStartSec")
      u.timeoutStart = parseSpan(v, u.timeoutStart);
    else if (k == "TimeoutStopSec")
      u.timeoutStop = parseSpan(v, u.timeoutStop);
    else if (k == "TimeoutSec")
      u.timeoutStart = u.timeoutStop = parseSpan(v, u.timeoutStop);
    else if (k == "WantedBy")
      u.wantedBy = v;
    else if (k == "ExecStart") {
      while (!v.empty() && (v[0] == '-' || v[0] == '@' || v[0] == '+' || v[0] == '!')) v.erase(0, 1);
      // The leading prefix characters - @ + ! are stripped without their meaning being applied. A
      // later ExecStart line replaces the earlier argv instead of adding to it.
      u.exec = splitWords(v);
    } else if (k == "Environment") {
      // One Environment= line may hold several quoted assignments, and all lines add up.
      for (auto& w : splitWords(v)) u.env.push_back(w);
    }
  }
  // A file without ExecStart still loads. startUnit and supervise reject it by checking
  // exec.empty().
  return u;
}

using State = std::map<std::string, std::string>;

// Plain KEY=VALUE lines, split at the first '='. A missing or unreadable file gives an empty map,
// which currentState treats as a unit never started.
State readState(const std::string& unit) {
  State st;
  std::ifstream in(statePath(unit));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) st[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return st;
}

// Writes a temp file suffixed with the pid, then renames it over the real one. Readers in other
// processes see either the old or the new complete file, and two writers never share a temp file.
void writeState(const std::string& unit, const State& st) {
  std::string tmp = statePath(unit) + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (auto& [k, v] : st) out << k << '=' << v << '\n';
  }
  std::rename(tmp.c_str(), statePath(unit).c_str());
}

// A missing key and unparsable text both give 0 through atoi.
pid_t pidOf(const State& st, const char* key) {
  auto it = st.find(key);
  return it == st.end() ? 0 : static_cast<pid_t>(std::atoi(it->second.c_str()));
}

// The state with a vanished supervisor folded in (killed outright: the unit
// failed).
State currentState(const std::string& unit) {
  State st = readState(unit);
  // No state file means the unit was never started or has been reset. It is reported as
  // inactive/dead with success.
  if (st.empty()) return {{"ActiveState", "inactive"}, {"SubState", "dead"}, {"Result", "success"}};
  std::string a = st["ActiveState"];
  // A state that still claims to run while its supervisor is not alive never got that supervisor's
  // final write, so the supervisor was killed. This is reported but not written back, so every
  // reader recomputes it.
  if ((a == "active" || a == "activating" || a == "deactivating") && !tq::ProcessAlive(pidOf(st, "SupervisorPID"))) {
    st["ActiveState"] = "failed";
    st["SubState"] = "failed";
    st["Result"] = "signal";
    st["MainPID"] = "0";
  }
  return st;
}

// The three in-progress states count as running. failed, inactive and a map with no ActiveState do
// not.
bool running(const State& st) {
  auto it = st.find("ActiveState");
  return it != st.end() && (it->second == "active" || it->second == "activating" || it->second == "deactivating");
}

// Serialises commands on one unit.
class UnitLock {
 public:
  // The lock file lives beside the state file, and the flock is held until the destructor's close.
  // If open fails, the command proceeds without the lock.
  explicit UnitLock(const std::string& unit) {
    fd_ = ::open((stateDir() + "/" + unit + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
  }
  ~UnitLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// ---- supervisor ----

volatile sig_atomic_t gStopRequested = 0;
// Only sets the flag. The supervisor's loops act on it, and they check it about every 20ms.
void onStop(int) { gStopRequested = 1; }

// Runs in the detached process started by spawnSupervisor, with stdout and stderr on the unit's
// log. It returns 1 without writing any state when the unit cannot be loaded, has no ExecStart, or
// cannot bind its notify socket; startUnit then finds no state file.
int supervise(const std::string& name) {
  // Opened first so that rootGone compares against this directory. A replacement created later
  // under the same path is a different directory and does not count.
  gRootFd = ::open(gRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto u = loadUnit(name);
  if (!u || u->exec.empty()) return 1;
  // SIGTERM (sent by stopUnit) and SIGINT only set the flag. The wait loop below turns that flag
  // into signals to the unit's process group.
  struct sigaction sa {};
  sa.sa_handler = onStop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  std::string sock = stateDir() + "/" + name + ".notify";
  int nfd = -1;
  if (u->type == "notify") {
    ::unlink(sock.c_str());
    nfd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most size-1 bytes keeps the trailing NUL from the zeroed addr. A longer path is
    // truncated and bound under the shortened name.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    if (nfd < 0 || ::bind(nfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;
  }

  // ActiveState and SubState are set at the top of each attempt. NRestarts and the restarts
  // counter carry across attempts.
  State st{{"SupervisorPID", std::to_string(::getpid())},
           {"MainPID", "0"},
           {"NRestarts", "0"},
           {"ExecMainStatus", "0"},
           {"ExecMainCode", "0"},
           {"Result", "success"}};
  int restarts = 0;
  std::string self = selfPath();
  // Each pass runs ExecStart once. The loop ends on a clean exit, a requested stop, a failure with
  // no restart, or a stop or removed root during the restart delay.
  for (;;) {
    st["ActiveState"] = "activating";
    st["SubState"] = "start";
    pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      std::vector<std::string> env;
      // The environment is built from scratch: only these inherited variables, then
      // TQ_AGENT_SYSTEMCTL, then NOTIFY_SOCKET for notify units, then the unit's Environment=
      // words.
      for (const char* k : {"PATH", "TQ_AGENT_ROOT", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(k)) env.push_back(std::string(k) + "=" + v);
      }
      env.push_back("TQ_AGENT_SYSTEMCTL=" + self);
      if (nfd >= 0) env.push_back("NOTIFY_SOCKET=" + sock);
      for (auto& e : u->env) env.push_back(e);
      // These char* arrays point into env and u->exec, which stay alive until execve replaces the
      // process.
      std::vector<char*> envp, argv;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      for (auto& a : u->exec) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::sigset_t none;
      // The signal mask survives fork and execve, so it is cleared here so that the program
      // receives signals normally.
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      std::fprintf(stderr, "tq-systemctl-sim: executing %s: %s\n", argv[0], std::strerror(errno));
      // 203 is the exit code systemd uses for a failed exec. Here it counts as an unclean exit, so
      // the unit fails or restarts.
      _exit(203);
    }
    st["MainPID"] = std::to_string(child);
    // Only Type=simple counts as active once forked. A notify unit waits for READY=1, and a
    // oneshot stays activating until its process exits, which startUnit relies on.
    if (u->type == "simple") {
      st["ActiveState"] = "active";
      st["SubState"] = "running";
    }
    // The first state write of an attempt. startUnit's wait for the file to exist ends here.
    writeState(name, st);

    auto startedAt = Clock::now();
    auto killAt = Clock::time_point::max();  // max: no SIGKILL pending
    bool stopping = false, timedOut = false;
    int status = 0;
    // Set to now, so the root is checked on the first pass and then once a second.
    auto rootCheckAt = Clock::now();
    // Each pass, roughly every 20ms: reap check, root check, stop handling, forced kill, start
    // timeout, then the notify socket or a sleep.
    for (;;) {
      pid_t r = ::waitpid(child, &status, WNOHANG);
      if (r == child) break;
      // A root that was removed is a machine that is gone (a test that
      // cleaned up without stopping its units): stop rather than linger.
      if (Clock::now() >= rootCheckAt) {
        rootCheckAt = Clock::now() + 1s;
        if (rootGone()) gStopRequested = 1;
      }
      // Runs once per attempt. SIGTERM goes to the group and to the child itself, in case the
      // child moved to another group. The SIGKILL deadline is TimeoutStopSec from now.
      if (gStopRequested && !stopping) {
        stopping = true;
        ::kill(-child, SIGTERM);
        ::kill(child, SIGTERM);
        killAt = Clock::now() + u->timeoutStop;
        st["ActiveState"] = "deactivating";
        st["SubState"] = "stop-sigterm";
        writeState(name, st);
      }
      // Fires once, then killAt goes back to max. With the 90s default, a program that ignores
      // SIGTERM is killed about 90s after the stop.
      if (Clock::now() >= killAt) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        killAt = Clock::time_point::max();
      }
      // Only notify units time out on start. The timeout requests a normal stop and records
      // timedOut, so the run ends as a failure with Result=timeout rather than as a clean stop.
      if (!stopping && u->type == "notify" && st["ActiveState"] == "activating" &&
          Clock::now() - startedAt > u->timeoutStart) {
        timedOut = true;
        gStopRequested = 1;
      }
      if (nfd >= 0) {
        // The 20ms poll also serves as the loop's sleep for notify units.
        pollfd p{nfd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char buf[4096];
          ssize_t n = ::recv(nfd, buf, sizeof(buf) - 1, 0);
          if (n > 0) {
            std::string msg(buf, static_cast<size_t>(n));
            // READY=1 anywhere in the datagram counts. After a stop has begun it is ignored, so a
            // stopping unit never goes back to active.
            if (msg.find("READY=1") != std::string::npos && !stopping) {
              st["ActiveState"] = "active";
              st["SubState"] = "running";
              writeState(name, st);
            }
            if (msg.find("STOPPING=1") != std::string::npos) {
              st["ActiveState"] = "deactivating";
              st["SubState"] = "stop";
              writeState(name, st);
            }
          }
        }
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    // Reap what the main process left in its group.
    ::kill(-child, SIGKILL);
    bool exited = WIFEXITED(status);
    // ExecMainStatus is the exit code for a normal exit, or the signal number otherwise.
    // ExecMainCode tells them apart: 1 for exited, 2 for killed. For example, SIGTERM gives status
    // 15 and code 2.
    int code = exited ? WEXITSTATUS(status) : WTERMSIG(status);
    st["ExecMainStatus"] = std::to_string(code);
    st["ExecMainCode"] = exited ? "1" : "2";
    st["MainPID"] = "0";
    bool clean = exited && code == 0;
    // A stop that SIGTERM ended is a clean stop, as in systemd.
    if (stopping && !timedOut && (clean || (!exited && code == SIGTERM) || (exited && code == 143))) clean = true;
    // Any requested stop that is not a start timeout ends as inactive, even after an unclean exit.
    // Only Result tells the cases apart: exit 1 during a stop gives inactive with exit-code.
    if (stopping && !timedOut) {
      st["ActiveState"] = "inactive";
      st["SubState"] = "dead";
      st["Result"] = clean ? "success" : (exited ? "exit-code" : "signal");
      break;
    }
    if (clean) {
      st["ActiveState"] = "inactive";
      st["SubState"] = "dead";
      st["Result"] = "success";
      break;
    }
    // Reached after an unclean exit or a start timeout. Restart=always behaves like on-failure,
    // because a clean exit has already left the loop above.
    st["Result"] = timedOut ? "timeout" : (exited ? "exit-code" : "signal");
    if (u->restart == "on-failure" || u->restart == "always") {
      st["ActiveState"] = "activating";
      st["SubState"] = "auto-restart";
      st["NRestarts"] = std::to_string(++restarts);
      writeState(name, st);
      // The delay checks the flag every 20ms, so a stop during auto-restart ends it promptly. A
      // removed root also ends the loop instead of starting again. Result keeps the failure that
      // led to the restart.
      auto until = Clock::now() + u->restartSec;
      while (Clock::now() < until && !gStopRequested) std::this_thread::sleep_for(20ms);
      if (gStopRequested || rootGone()) {
        st["ActiveState"] = "inactive";
        st["SubState"] = "dead";
        break;
      }
      continue;
    }
    st["ActiveState"] = "failed";
    st["SubState"] = "failed";
    break;
  }
  // The last write of the state. It leaves inactive or failed, so currentState's folding no longer
  // applies.
  st["SupervisorPID"] = "0";
  writeState(name, st);
  if (nfd >= 0) {
    ::close(nfd);
    ::unlink(sock.c_str());
  }
  return 0;
}

// ---- commands ----

struct Options {
  bool noBlock = false, quiet = false, value = false;
  std::vector<std::string> props;
};

// Enabled means a symlink named after the unit in any *.wants directory directly under the unit
// dir, not only the one for its own WantedBy. A missing unit dir gives false through ec.
bool isEnabled(const Unit& u) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(unitDir(), ec)) {
    if (e.is_directory() && e.path().filename().string().ends_with(".wants") && fs::is_symlink(e.path() / u.name, ec))
      return true;
  }
  return false;
}

// Double fork: the first child starts a new session and exits at once, so the grandchild that
// execs the supervisor is not the caller's child and the caller's waitpid returns quickly. Returns
// -1 only when the first fork fails; failures inside the child are not reported back.
int spawnSupervisor(const std::string& unit) {
  std::string log = stateDir() + "/" + unit + ".log";
  std::string self = selfPath();
  pid_t mid = ::fork();
  if (mid < 0) return -1;
  if (mid == 0) {
    ::setsid();
    if (::fork() != 0) _exit(0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Closes the inherited descriptors above stderr, including the caller's unit lock, so the
    // supervisor never holds that lock.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execl(self.c_str(), self.c_str(), "__supervise", unit.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ::waitpid(mid, &status, 0);
  return 0;
}

// Polls currentState every 10ms until done accepts it or the limit passes. Returns false on
// timeout, a result both callers ignore.
bool waitFor(const std::string& unit, const std::function<bool(const State&)>& done, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done(currentState(unit))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int startUnit(const std::string& unit, const Options& o) {
  auto u = loadUnit(unit);
  if (!u) {
    std::cerr << "Failed to start " << unit << ": Unit " << unit << " not found.\n";
    return 5;
  }
  if (u->exec.empty()) {
    std::cerr << "Failed to start " << unit << ": Unit " << unit << " has a bad unit file setting.\n";
    return 1;
  }
  {
    // The lock is held across the check, the spawn and the wait for the first state write. Two
    // concurrent starts therefore spawn one supervisor, and the second sees the first as running.
    UnitLock lk(unit);
    State st = currentState(unit);
    if (!running(st)) {
      // The old state goes; the supervisor writes a fresh one with its pid.
      ::unlink(statePath(unit).c_str());
      if (spawnSupervisor(unit) != 0) {
        std::cerr << "Failed to start " << unit << ": " << std::strerror(errno) << "\n";
        return 1;
      }
      std::string path = statePath(unit);
      // Waits up to 5s for the supervisor's first write. Without it, a query right after the lock
      // is released could find no state and report inactive.
      waitFor(
          unit, [&](const State&) { return ::access(path.c_str(), F_OK) == 0; }, 5s);
    }
  }
  if (o.noBlock) return 0;
  bool oneshot = u->type == "oneshot";
  // For a non-oneshot unit, active ends the wait. For a oneshot, only the end of its run does. The
  // limit is TimeoutStartSec plus a 5s margin.
  waitFor(
      unit,
      [&](const State& s) {
        auto a = s.at("ActiveState");
        if (a == "failed" || a == "inactive") return true;
        return !oneshot && a == "active";
      },
      u->timeoutStart + 5s);
  State st = currentState(unit);
  std::string a = st["ActiveState"];
  // A non-oneshot unit that is inactive here ended before becoming active, which counts as a
  // failed start. A oneshot still activating after the wait returns 0.
  if (a == "failed" || (!oneshot && a == "inactive")) {
    std::cerr << "Job for " << unit << " failed because the control process exited with error code.\n"
              << "See \"systemctl status " << unit << "\" and \"journalctl -xeu " << unit << "\" for details.\n";
    return 1;
  }
  return 0;
}

int stopUnit(const std::string& unit, const Options& o) {
  auto u = loadUnit(unit);
  if (!u) {
    std::cerr << "Failed to stop " << unit << ": Unit " << unit << " not loaded.\n";
    return 5;
  }
  pid_t sup = 0;
  {
    UnitLock lk(unit);
    State st = currentState(unit);
    // Stopping a unit that is not running succeeds, as with systemctl.
    if (!running(st)) return 0;
    // Only the supervisor is signalled. It forwards SIGTERM to the unit's group and writes the
    // final state.
    sup = pidOf(st, "SupervisorPID");
    ::kill(sup, SIGTERM);
  }
  if (o.noBlock) return 0;
  // An exited supervisor counts as gone before it is reaped: whoever reaps
  // it here (often not an init that reaps at once) must not hold up a stop.
  while (tq::ProcessAlive(sup)) std::this_thread::sleep_for(10ms);
  return 0;
}

// A queued or running restart shows as the unit's Job, named by the pid
// that carries it out: between its stop and its start the unit is inactive,
// and systemd's own restart is never seen there without its job.
void markJob(const std::string& unit, pid_t by) {
  // Same temp-then-rename pattern as writeState, so jobOf never reads a partly written pid.
  std::string tmp = jobPath(unit) + ".tmp." + std::to_string(::getpid());
  { std::ofstream(tmp, std::ios::trunc) << by << "\n"; }
  std::rename(tmp.c_str(), jobPath(unit).c_str());
}

// A job file whose pid is no longer alive reads as no job, so an interrupted restart does not
// leave Job set. A missing file leaves pid at 0.
pid_t jobOf(const std::string& unit) {
  pid_t pid = 0;
  std::ifstream(jobPath(unit)) >> pid;
  return tq::ProcessAlive(pid) ? pid : 0;
}

// Removes the file only when it names this process, so a finished restart does not erase the mark
// of a newer one.
void clearJob(const std::string& unit) {
  pid_t pid = 0;
  std::ifstream(jobPath(unit)) >> pid;
  if (pid == ::getpid()) ::unlink(jobPath(unit).c_str());
}

int restartUnit(const std::string& unit, const Options& o) {
  if (!loadUnit(unit)) {
    std::cerr << "Failed to restart " << unit << ": Unit " << unit << " not found.\n";
    return 5;
  }
  if (o.noBlock) {
    // The whole job goes to a detached helper, as systemd queues it; it is
    // marked before this returns.
    std::string self = selfPath();
    // mid starts a session and forks the helper. mid writes the job mark with the helper's pid
    // before exiting, and this process waits for mid, so the mark exists when restart --no-block
    // returns.
    pid_t mid = ::fork();
    if (mid == 0) {
      ::setsid();
      pid_t helper = ::fork();
      if (helper > 0) {
        markJob(unit, helper);
        _exit(0);
      }
      if (helper < 0) _exit(1);
      int n = ::open("/dev/null", O_RDWR);
      ::dup2(n, 0);
      ::dup2(n, 1);
      ::dup2(n, 2);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::execl(self.c_str(), self.c_str(), "restart", "--", unit.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ::waitpid(mid, &status, 0);
    return 0;
  }
  // A blocking restart marks itself, so show reports a Job during the gap between stop and start.
  // The start runs only if the stop returned 0.
  markJob(unit, ::getpid());
  int rc = stopUnit(unit, o);
  if (rc == 0) rc = startUnit(unit, o);
  clearJob(unit);
  return rc;
}

// Answers one property from the unit (nullopt when its file is missing) and a state from
// currentState. An unknown property name gives an empty value.
std::string propValue(const std::string& unit, const std::optional<Unit>& u, const State& st, const std::string& p) {
  // Properties kept in the state file, with systemd's value when unset.
  static const std::map<std::string, std::pair<std::string, std::string>> fromState = {
      {"ActiveState", {"ActiveState", "inactive"}},
      {"SubState", {"SubState", "dead"}},
      {"MainPID", {"MainPID", "0"}},
      {"ExecMainPID", {"MainPID", "0"}},
      {"ExecMainStatus", {"ExecMainStatus", "0"}},
      {"ExecMainCode", {"ExecMainCode", "0"}},
      {"Result", {"Result", "success"}},
      {"NRestarts", {"NRestarts", "0"}}};
  if (auto f = fromState.find(p); f != fromState.end()) {
    auto it = st.find(f->second.first);
    // An empty stored value also falls back to the default, so MainPID= reads as "0".
    return it == st.end() || it->second.empty() ? f->second.second : it->second;
  }
  if (p == "Id" || p == "Names") return unit;
  if (p == "LoadState") return u ? "loaded" : "not-found";
  // The pid of a live restart, read fresh on every call.
  if (p == "Job") {
    pid_t job = jobOf(unit);
    return job ? std::to_string(job) : "";
  }
  if (p == "Type") return u ? u->type : "";
  if (p == "Description") return u ? u->description : "";
  if (p == "FragmentPath") return u ? u->path : "";
  if (p == "UnitFileState") return u ? (isEnabled(*u) ? "enabled" : "disabled") : "";
  if (p == "ExecStart") {
    if (!u || u->exec.empty()) return "";
    std::string argv;
    // Joins argv with single spaces, without the quoting that splitWords removed: /bin/sh -c "a b"
    // shows as argv[]=/bin/sh -c a b.
    for (auto& w : u->exec) argv += (argv.empty() ? "" : " ") + w;
    // Only path and argv come from the unit. The remaining fields are fixed placeholders in
    // systemd's layout.
    return "{ path=" + u->exec[0] + " ; argv[]=" + argv +
           " ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }";
  }
  return "";
}

int show(const std::vector<std::string>& units, const Options& o) {
  // The list used when no -p is given. Job and ExecStart appear only when requested.
  static const std::vector<std::string> all = {
      "Id",           "Type",   "Description", "LoadState",    "ActiveState",  "SubState", "MainPID", "ExecMainStatus",
      "ExecMainCode", "Result", "NRestarts",   "FragmentPath", "UnitFileState"};
  const auto& props = o.props.empty() ? all : o.props;
  bool first = true;
  for (auto& unit : units) {
    // A blank line separates units.
    if (!first) std::cout << "\n";
    first = false;
    // A missing unit is still shown, with LoadState=not-found and any leftover state file's
    // values.
    auto u = loadUnit(unit);
    State st = currentState(unit);
    for (auto& p : props) {
      if (o.value)
        std::cout << propValue(unit, u, st, p) << "\n";
      else
        std::cout << p << "=" << propValue(unit, u, st, p) << "\n";
    }
  }
  return 0;
}

// Exits 0 if any listed unit is active, otherwise 3. A unit with no file reads as inactive,
// whatever its state file says.
int isActive(const std::vector<std::string>& units, const Options& o) {
  int rc = 3;
  for (auto& unit : units) {
    std::string a = currentState(unit)["ActiveState"];
    if (!loadUnit(unit)) a = "inactive";
    if (!o.quiet) std::cout << a << "\n";
    if (a == "active") rc = 0;
  }
  return rc;
}

// Stops at the first missing unit with exit 1, even after printing earlier units. Otherwise exits
// 0 if any unit is enabled.
int isEnabledCmd(const std::vector<std::string>& units, const Options& o) {
  int rc = 1;
  for (auto& unit : units) {
    auto u = loadUnit(unit);
    if (!u) {
      std::cerr << "Failed to get unit file state for " << unit << ": No such file or directory\n";
      return 1;
    }
    bool en = isEnabled(*u);
    if (!o.quiet) std::cout << (en ? "enabled" : "disabled") << "\n";
    if (en) rc = 0;
  }
  return rc;
}

// Enabling skips an existing link silently. Disabling removes the unit's link from every
// subdirectory of the unit dir, not only its WantedBy one. A missing unit stops the loop with 1,
// after earlier units were already handled.
int enable(const std::vector<std::string>& units, bool on) {
  for (auto& unit : units) {
    auto u = loadUnit(unit);
    if (!u) {
      std::cerr << "Failed to " << (on ? "enable" : "disable") << " unit: Unit file " << unit << " does not exist.\n";
      return 1;
    }
    std::error_code ec;
    fs::path dir = fs::path(unitDir()) / (u->wantedBy + ".wants");
    fs::path link = dir / unit;
    if (on) {
      if (fs::is_symlink(link, ec)) continue;
      fs::create_directories(dir, ec);
      fs::create_symlink(u->path, link, ec);
      if (ec) {
        std::cerr << "Failed to enable unit: " << ec.message() << "\n";
        return 1;
      }
      // The escape is a right arrow between link and target.
      std::cerr << "Created symlink " << link.string() << " \u2192 " << u->path << ".\n";
    } else {
      for (auto& e : fs::directory_iterator(unitDir(), ec)) {
        fs::path l = e.path() / unit;
        if (e.is_directory() && fs::is_symlink(l, ec)) {
          fs::remove(l, ec);
          std::cerr << "Removed \"" << l.string() << "\".\n";
        }
      }
    }
  }
  return 0;
}

// Exits 0 if any unit is active, 3 otherwise, and 4 at the first missing unit.
int status(const std::vector<std::string>& units) {
  int rc = 3;
  for (auto& unit : units) {
    auto u = loadUnit(unit);
    if (!u) {
      std::cerr << "Unit " << unit << " could not be found.\n";
      return 4;
    }
    State st = currentState(unit);
    std::cout << "* " << unit << " - " << u->description << "\n"
              << "     Loaded: loaded (" << u->path << "; " << (isEnabled(*u) ? "enabled" : "disabled") << ")\n"
              << "     Active: " << st["ActiveState"] << " (" << st["SubState"] << ")\n"
              << "   Main PID: " << (st.count("MainPID") ? st["MainPID"] : "0") << "\n";
    if (st["ActiveState"] == "active") rc = 0;
  }
  return rc;
}

}  // namespace

// One pass reads options, the verb (the first word that is not an option) and the units (every
// later word). The root is checked next, then the verb is dispatched.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options o;
  std::string verb;
  std::vector<std::string> units;
  bool endOpts = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--", every word is a verb or a unit, even one starting with '-'.
    if (!endOpts && a == "--") {
      endOpts = true;
    } else if (!endOpts && (a == "--help" || a == "-h")) {
      std::cout << kHelp;
      return 0;
    } else if (!endOpts && a == "--no-block") {
      o.noBlock = true;
    } else if (!endOpts && (a == "-q" || a == "--quiet")) {
      o.quiet = true;
    } else if (!endOpts && a == "--value") {
      o.value = true;
    } else if (!endOpts && (a == "--no-pager" || a == "--system" || a == "--no-ask-password" || a == "--full")) {
    } else if (!endOpts && (a.starts_with("--property=") || a == "-p" || a == "--property")) {
      // -p takes the next argument, so a trailing -p adds nothing. Repeated -p options accumulate,
      // and empty names between commas are dropped.
      std::string v = a.starts_with("--property=") ? a.substr(11) : (i + 1 < args.size() ? args[++i] : "");
      std::stringstream ss(v);
      for (std::string p; std::getline(ss, p, ',');)
        if (!p.empty()) o.props.push_back(p);
    } else if (!endOpts && a.size() > 1 && a[0] == '-') {
      std::cerr << "tq-systemctl-sim: unrecognized option '" << a << "'\n";
      return 1;
    } else if (verb.empty()) {
      verb = a;
    } else {
      units.push_back(verb == "__supervise" ? a : normalizeUnit(a));
    }
  }
  const char* root = std::getenv("TQ_AGENT_ROOT");
  if (!root || !*root) {
    std::cerr << "tq-systemctl-sim: TQ_AGENT_ROOT must name the directory that holds the units\n";
    return 1;
  }
  gRoot = root;
  std::error_code ec;
  // A missing root is a machine that is gone: creating it again would hide
  // the removal from supervisors still running units there.
  if (!fs::is_directory(gRoot, ec)) {
    std::cerr << "tq-systemctl-sim: TQ_AGENT_ROOT " << gRoot << " is not a directory\n";
    return 1;
  }
  // Queries make nothing: a running unit's own queries would otherwise bring
  // back directories that a test is removing, and the root would survive.
  bool query = verb == "show" || verb == "is-active" || verb == "is-enabled" || verb == "status";
  if (!query) {
    fs::create_directories(stateDir(), ec);
    fs::create_directories(unitDir(), ec);
  }
  ::signal(SIGPIPE, SIG_IGN);

  // The internal verb used by spawnSupervisor. It takes exactly one unit and skips the checks
  // below; with more units it falls through and is rejected as an unknown verb.
  if (verb == "__supervise" && units.size() == 1) return supervise(units[0]);
  // Accepted before the unit-count check, so it needs no unit.
  if (verb == "daemon-reload") return 0;
  if (verb.empty()) {
    std::cerr << "tq-systemctl-sim: a command is required (see --help)\n";
    return 1;
  }
  if (units.empty()) {
    std::cerr << "Too few arguments.\n";
    return 1;
  }
  int rc = 0;
  if (verb == "start") {
    // Every unit is tried even after a failure, and the highest code wins: a missing unit (5) plus
    // a failed start (1) gives 5.
    for (auto& u : units) rc = std::max(rc, startUnit(u, o));
  } else if (verb == "stop") {
    for (auto& u : units) rc = std::max(rc, stopUnit(u, o));
  } else if (verb == "restart") {
    for (auto& u : units) rc = std::max(rc, restartUnit(u, o));
  } else if (verb == "show") {
    rc = show(units, o);
  } else if (verb == "is-active") {
    rc = isActive(units, o);
  } else if (verb == "is-enabled") {
    rc = isEnabledCmd(units, o);
  } else if (verb == "enable" || verb == "disable") {
    rc = enable(units, verb == "enable");
  } else if (verb == "status") {
    rc = status(units);
  } else if (verb == "reset-failed") {
    for (auto& u : units) {
      UnitLock lk(u);
      // Under the unit lock, the state file is removed only when the unit is not running. A
      // running unit keeps its state.
      if (!running(currentState(u))) ::unlink(statePath(u).c_str());
    }
  } else {
    std::cerr << "Unknown command verb " << verb << ".\n";
    rc = 1;
  }
  return rc;
}
