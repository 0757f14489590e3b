/*
 * Spawns child processes with posix_spawn, each in a new process group, with stdin from /dev/null
 * and a rebuilt environment. RunProcess captures combined output through one pipe. It polls an
 * eventfd woken by the context, the pipe, and a pidfd for exit, and kills the group on cancel.
 * Process keeps a long-running child whose reap state sits in a mutex-guarded shared block, so
 * Signal and Kill refuse a pid once it has been reaped. Both paths fall back to short timed polls
 * when pidfd_open is unavailable.
 */
#include "internal/base/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/fd.h"

// The process environment, which BuildEnv takes as the base that the overrides are laid over.
extern char** environ;

namespace tq {

std::optional<Error> ProcessResult::ExitError() const {
  if (signal != 0) {
    // A null strsignal falls back to the number. The first letter is lowered to give texts such as
    // signal: terminated.
    std::string name = strsignal(signal) ? strsignal(signal) : std::to_string(signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error("signal: " + name);
  }
  if (exit_code != 0) return Error(fmt::format("exit status {}", exit_code));
  return std::nullopt;
}

// A zombie has exited; whether its parent (often an init that reaps late)
// has collected it yet says nothing about the process.
bool ProcessAlive(pid_t pid) {
  // Zero and negative ids name process groups for kill, so they are never reported as alive.
  if (pid <= 0) return false;
  // EPERM means the process exists but we may not signal it, so it still counts as alive.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  char path[32];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  // When /proc cannot be read, the kill result stands and the process is reported alive.
  if (!fd.valid()) return true;
  char buf[512];
  ssize_t n = read(fd.get(), buf, sizeof(buf));
  if (n <= 0) return true;
  std::string_view stat(buf, static_cast<size_t>(n));
  // The command name in parentheses may itself contain spaces or a ), so the state letter is taken
  // two bytes after the last ). For example, in 123 (a b) Z ... the byte at close+2 is Z.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
  // State Z (zombie) or X (dead) counts as exited; any other state letter counts as alive.
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

namespace {

// Returns -1 with ENOSYS when the headers lack the call; callers then fall back to timed polling.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* p = std::getenv("PATH");
  // With PATH unset a default list is searched. A set but empty PATH is one empty entry, which is
  // the current directory.
  std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry, as in a::b or a leading or trailing colon, stands for the current directory.
    std::string cand = end > start ? path.substr(start, end - start) : std::string(".");
    cand += '/';
    cand += name;
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  // Wrapping keeps ErrExecNotFound matchable with Is, while the message names the program, as in
  // exec: "foo": executable file not found in $PATH.
  return Fail(Error::Wrapped(fmt::format("exec: \"{}\": {}", name, ErrExecNotFound.message()), ErrExecNotFound));
}

// Copies our environment minus every entry whose key is overridden, then appends the overrides. An
// inherited HOME=/root with override HOME=/nowhere therefore yields one HOME=/nowhere at the end.
std::vector<std::string> BuildEnv(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // An entry without = uses the whole entry as its key.
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (auto& [k, v] : overrides)
      if (k == key) replaced = true;
    if (!replaced) out.emplace_back(kv);
  }
  for (auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

// Spawns with stdin from /dev/null and stdout/stderr on `out_fd` (-1 keeps
// ours), in a new process group, with a clean signal mask and dispositions.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                    const std::string& dir, int out_fd) {
  if (argv.empty()) return Fail(Error("exec: no command"));
  TQ_ASSIGN_OR_RETURN(std::string path, LookPath(argv[0]));
  std::vector<char*> cargv;
  // posix_spawn takes non-const char pointers; argv and envs outlive the call, so the pointers
  // stay valid throughout.
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> envs = BuildEnv(env);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The child's fd 0 is /dev/null, so a program reading stdin sees end of file at once.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // stdout and stderr share one descriptor, which keeps their writes in the order they were
    // made.
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  }
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // Our descriptors are close-on-exec already; this also covers ones that a
  // library opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);  // we block SIGINT/SIGTERM for WithSignals
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child its own group leader, so kill(-pid) reaches it and everything it
  // forks.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn reports ENOENT both for a missing program and for a missing directory. stat
    // tells the two apart so the error can read chdir /nonexistent-dir: no such file or directory.
    if (rc == ENOENT && !dir.empty()) {
      struct stat st;
      if (stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(ENOENT, "chdir", dir));
    }
    return Fail(Error::FromErrno(rc, "fork/exec", path));
  }
  return pid;
}

void FillStatus(int status, ProcessResult& r) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
    r.signal = 0;
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.signal = WTERMSIG(status);
  }
}

// Reaps `pid` if it has exited; true when reaped (or already gone).
bool TryReap(pid_t pid, ProcessResult& r) {
  int status = 0;
  pid_t got;
  do got = waitpid(pid, &status, WNOHANG);
  while (got < 0 && errno == EINTR);
  if (got == pid) {
    FillStatus(status, r);
    return true;
  }
  // Zero means still running. ECHILD means it was collected elsewhere; the caller then treats it
  // as finished, and r keeps what it held.
  return got < 0;  // ECHILD: reaped elsewhere
}

void BlockingReap(pid_t pid, ProcessResult& r) {
  int status = 0;
  pid_t got;
  do got = waitpid(pid, &status, 0);
  while (got < 0 && errno == EINTR);
  if (got == pid) FillStatus(status, r);
}

// Makes the eventfd readable so that poll returns. A failed write is ignored because a nonzero
// counter already keeps it readable.
void Wake(int efd) {
  uint64_t one = 1;
  (void)!write(efd, &one, sizeof one);
}

}  // namespace

// Without a timeout the caller's context is used as is. With one, a derived context is used, and
// its cancel is held until return.
Result<ProcessResult> RunProcess(const Context& parent, const std::vector<std::string>& argv, const RunOptions& opts) {
  Context ctx = parent;
  ScopedCancel cancel_timeout;
  if (opts.timeout > std::chrono::nanoseconds::zero()) {
    auto timed = WithTimeout(parent, opts.timeout);
    ctx = timed.ctx;
    cancel_timeout = std::move(timed.cancel);
  }
  // Checked before spawning, so an already-ended context starts nothing.
  if (ctx.Done()) return Fail(*ctx.Err());

  int p[2];
  // O_CLOEXEC keeps both ends out of other children; Spawn dups the write end onto 1 and 2
  // explicitly.
  if (pipe2(p, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  UniqueFd rd(p[0]), wr(p[1]);
  TQ_ASSIGN_OR_RETURN(pid_t pid, Spawn(argv, opts.env, opts.dir, wr.get()));
  // Our copy of the write end must close, or read would never see end of file after the child and
  // its descendants exit.
  wr.reset();
  // May be -1 when pidfd_open is unavailable; the loop then checks for exit every 10 ms.
  UniqueFd pidfd(PidfdOpen(pid));
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The callback only writes to the eventfd to wake poll. Declared after wake, reg is destroyed
  // first, so the eventfd outlives the registration.
  Registration reg = ctx.OnDone([efd = wake.get()] { Wake(efd); });

  ProcessResult r;
  bool exited = false;
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  char buf[16384];
  for (;;) {
    // Done only once the child is reaped and the pipe has reached end of file.
    if (exited && rd.get() < 0) break;
    pollfd fds[3];
    int n = 0;
    int i_rd = -1, i_pid = -1;
    // The eventfd is always polled first. The pipe and pidfd join only while still relevant, so
    // their indices are recorded.
    fds[n++] = {wake.get(), POLLIN, 0};
    if (rd.get() >= 0) i_rd = n, fds[n++] = {rd.get(), POLLIN, 0};
    if (!exited && pidfd.get() >= 0) i_pid = n, fds[n++] = {pidfd.get(), POLLIN, 0};
    int timeout_ms = -1;
    if (!exited && pidfd.get() < 0) timeout_ms = 10;  // no pidfd: look again shortly
    // After exit, reading goes on only until wait_delay passes; with 1s, a grandchild holding the
    // pipe delays return by about a second. The +1 keeps poll from waking just before the
    // deadline.
    if (drain_until) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout_ms = static_cast<int>(left.count()) + 1;
    }
    int rc = poll(fds, n, timeout_ms);
    // EINTR just reruns the loop. Any other poll failure kills the group and reaps before
    // returning.
    if (rc < 0 && errno != EINTR) {
      kill(-pid, SIGKILL);
      BlockingReap(pid, r);
      return Fail(Error::FromErrno(errno, "poll"));
    }
    if (ctx.Done()) {
      // The group is killed even after the child exited, so descendants still holding the pipe die
      // too.
      kill(-pid, SIGKILL);
      if (!exited) {
        BlockingReap(pid, r);
        return Fail(*ctx.Err());
      }
      break;  // it finished; only a leftover held the pipe
    }
    if (i_rd >= 0 && fds[i_rd].revents != 0) {
      ssize_t got = read(rd.get(), buf, sizeof buf);
      if (got > 0) {
        // Bytes past max_output are still read, so the writer never blocks on a full pipe, but
        // they are dropped. With max_output 5 and a 16384-byte read, 5 bytes are kept and
        // truncated is set.
        size_t room = opts.max_output > r.output.size() ? opts.max_output - r.output.size() : 0;
        size_t keep = std::min(room, static_cast<size_t>(got));
        r.output.append(buf, keep);
        if (keep < static_cast<size_t>(got)) r.truncated = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        rd.reset();
      }
    }
    // Without a pidfd a reap is tried on every pass; with one, only when the pidfd reports exit.
    if (!exited && (i_pid < 0 || fds[i_pid].revents != 0)) {
      if (TryReap(pid, r)) {
        exited = true;
        // If the pipe already reached end of file, no drain is needed and the loop ends on the
        // next pass.
        if (rd.get() >= 0) drain_until = std::chrono::steady_clock::now() + opts.wait_delay;
      }
    }
  }
  if (!exited) BlockingReap(pid, r);  // defensive: pipe closed, reap
  cancel_timeout();
  return r;
}

// ---- Process ---------------------------------------------------------------

struct Process::Shared {
  // Held around every kill of pid_ and every reap, so the id cannot be reaped and reused between
  // the reaped check and the signal.
  std::mutex mu;
  // Set once the child is collected; after that, Signal fails and Kill does nothing.
  bool reaped = false;
  ProcessResult result;
};

Result<Process> Process::Start(const std::vector<std::string>& argv, const StartOptions& opts) {
  UniqueFd out;
  if (opts.output == StartOptions::Output::kDiscard) {
    out = UniqueFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (out.get() < 0) return Fail(Error::FromErrno(errno, "open", "/dev/null"));
  } else if (opts.output == StartOptions::Output::kFile) {
    // kFile appends, so output from several starts accumulates in one file. out closes when Start
    // returns because the child holds its own copies on 1 and 2.
    out = UniqueFd(open(opts.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (out.get() < 0) return Fail(Error::FromErrno(errno, "open", opts.output_file));
  }
  TQ_ASSIGN_OR_RETURN(pid_t pid, Spawn(argv, opts.env, opts.dir, out.get()));
  Process p;
  p.pid_ = pid;
  p.pidfd_ = PidfdOpen(pid);
  // Shared lives behind a pointer, so moving the handle keeps the same lock and reap state.
  p.sh_ = std::make_shared<Shared>();
  return p;
}

// The moved-from handle is left with pid -1, pidfd -1 and no Shared, so its destructor does
// nothing.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)), sh_(std::move(o.sh_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The current child is killed and reaped before this handle takes over the other one.
    Reset();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    sh_ = std::move(o.sh_);
  }
  return *this;
}

Process::~Process() { Reset(); }

void Process::Reset() {
  // Kill itself returns at once when the child was already reaped.
  if (pid_ > 0 && sh_) Kill();
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  sh_.reset();
}

Status Process::Signal(int sig) {
  // sh_ is dereferenced, so this must be called on a handle that has not been moved from.
  std::lock_guard lk(sh_->mu);
  if (sh_->reaped) return Fail(Error("os: process already finished"));
  // Under the lock the pid cannot have been reaped and reused.
  if (kill(pid_, sig) != 0) return Fail(Error::FromErrno(errno, "kill"));
  return Ok();
}

// Each pass checks for exit under the lock, then sleeps in poll on the eventfd and pidfd. A reap
// done by Kill on another thread is seen on the next pass.
Result<ProcessResult> Process::Wait(const Context& ctx) {
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Registration reg = ctx.OnDone([efd = wake.get()] { Wake(efd); });
  for (;;) {
    {
      std::lock_guard lk(sh_->mu);
      // A result collected earlier, by this or another thread, is returned again on every call.
      if (sh_->reaped) return sh_->result;
      if (TryReap(pid_, sh_->result)) {
        sh_->reaped = true;
        return sh_->result;
      }
    }
    // The lock is already released here, so a cancelled Wait leaves the child running and the
    // handle usable.
    if (ctx.Done()) return Fail(*ctx.Err());
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {pidfd_, POLLIN, 0}};
    (void)poll(fds, pidfd_ >= 0 ? 2 : 1, pidfd_ >= 0 ? 100 : 10);
  }
}

void Process::Kill() {
  std::lock_guard lk(sh_->mu);
  // Once reaped, the id may belong to someone else: leave it alone.
  if (sh_->reaped) return;
  // The group kill reaches descendants, and the direct kill reaches the child even if it left its
  // group. The lock stays held through the blocking reap, so Signal and Wait wait for it.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  BlockingReap(pid_, sh_->result);
  sh_->reaped = true;
}

}  // namespace tq
