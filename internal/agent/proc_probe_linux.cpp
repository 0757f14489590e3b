// The /proc walk behind ProcProbe. A streaming server is recognised by the
// name in /proc/<pid>/stat (the kernel's comm, readable for every process)
// and confirmed by the base name of /proc/<pid>/exe; its session id, user and
// display come from its environment (TQ_SESSION_ID, USER, DISPLAY). The exe
// link and the environment are only readable for processes we may trace, so
// a candidate whose comm matches but which we cannot inspect is counted as
// unreadable rather than guessed about. A desktop is a running Xorg: its
// display comes from its command line, its owner is its real user id.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/proc_probe.h"
#include "internal/base/fd.h"
#include "internal/base/fs.h"
#include "internal/base/gostyle.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace tq::agent {

const std::string_view kDefaultServerExe = "bin/Veltano-server";

namespace {

// The kernel keeps the first 15 bytes of the executable's name as comm.
constexpr size_t kCommLen = 15;

// Reads a small /proc file, relative to dirfd, into out; 0 or the errno of
// the failure. A short read is the end: /proc files hand over what they hold
// in one go, which spares the read that would only confirm it.
int readProcFileAt(int dirfd, const char* path, std::string& out) {
  out.clear();
  UniqueFd fd(::openat(dirfd, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  size_t chunk = 4096;
  for (;;) {
    const size_t have = out.size();
    out.resize(have + chunk);
    ssize_t n = ::read(fd.get(), out.data() + have, chunk);
    if (n < 0) {
      out.resize(have);
      if (errno == EINTR) continue;
      return errno;
    }
    out.resize(have + static_cast<size_t>(n));
    if (static_cast<size_t>(n) < chunk) return 0;
    chunk = std::min<size_t>(chunk * 2, 1 << 16);
  }
}

int readProcFile(const std::string& path, std::string& out) { return readProcFileAt(AT_FDCWD, path.c_str(), out); }

// "<pid>/<entry>", NUL-terminated, without allocating.
struct EntryPath {
  char text[48];
  EntryPath(pid_t pid, const char* entry) {
    auto r = fmt::format_to_n(text, sizeof text - 1, "{}/{}", pid, entry);
    *r.out = '\0';
  }
  const char* c_str() const { return text; }
};

// The process ended between listing and reading.
bool vanished(int err) { return err == ENOENT || err == ESRCH; }

// The process table, opened once per walk: every entry is read relative to it.
struct ProcTable {
  UniqueFd dir;
  std::vector<pid_t> pids;  // thread-group ids, ascending
};

Result<ProcTable> openProcTable(const std::string& root) {
  ProcTable t;
  t.dir.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!t.dir) return Fail(Wrap(Error::FromErrno(errno, "open", root), "process snapshot"));
  int listFd = ::dup(t.dir.get());
  if (listFd < 0) return Fail(Wrap(Error::FromErrno(errno, "open", root), "process snapshot"));
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    int err = errno;
    ::close(listFd);
    return Fail(Wrap(Error::FromErrno(err, "open", root), "process snapshot"));
  }
  t.pids.reserve(512);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(Wrap(Error::FromErrno(err, "readdirent", root), "enumerating processes"));
      break;
    }
    std::string_view name(e->d_name);
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid, 10);
    if (ec == std::errc() && p == name.data() + name.size() && pid > 0) t.pids.push_back(pid);
  }
  std::sort(t.pids.begin(), t.pids.end());
  return t;
}

std::optional<ProcStat> readStatAt(int dirfd, const char* path, std::string& buf) {
  if (readProcFileAt(dirfd, path, buf) != 0) return std::nullopt;
  return parseProcStat(buf);
}

std::optional<ProcStat> readStat(pid_t pid, std::string& buf) {
  if (readProcFile(fmt::format("/proc/{}/stat", pid), buf) != 0) return std::nullopt;
  return parseProcStat(buf);
}

bool exited(const ProcStat& st) { return st.state == 'Z' || st.state == 'X' || st.state == 'x'; }

// Boot time in nanoseconds since the epoch (btime of the table's stat), 0
// unknown.
int64_t bootTimeNanos(int procDir) {
  std::string text;
  if (readProcFileAt(procDir, "stat", text) != 0) return 0;
  auto pos = text.find("\nbtime ");
  if (pos == std::string::npos) return 0;
  pos += 7;
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), secs, 10);
  if (ec != std::errc()) return 0;
  return secs * 1'000'000'000;
}

std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &out) == 0 && out != nullptr && out->pw_name != nullptr) {
    return out->pw_name;
  }
  return std::to_string(uid);
}

struct XorgProc {
  pid_t pid = 0;
  uint32_t display = 0;
  uid_t uid = 0;
};

// Running Xorg servers in pid order. An Xorg whose command line or owner
// cannot be read fails the whole enumeration: a desktop we cannot place must
// not read as "no desktop".
Result<std::vector<XorgProc>> listXorg(const std::string& root = "/proc") {
  TQ_ASSIGN_OR_RETURN(auto table, openProcTable(root));
  const int dir = table.dir.get();
  std::vector<XorgProc> out;
  std::string buf;
  for (pid_t pid : table.pids) {
    auto st = readStatAt(dir, EntryPath(pid, "stat").c_str(), buf);
    if (!st || st->comm != "Xorg" || exited(*st)) continue;
    XorgProc x{.pid = pid};
    int err = readProcFileAt(dir, EntryPath(pid, "cmdline").c_str(), buf);
    if (vanished(err)) continue;
    if (err != 0) {
      return Fail(Wrap(Error::FromErrno(err, "open", fmt::format("{}/{}/cmdline", root, pid)),
                       fmt::format("reading the command line of Xorg {}", pid)));
    }
    if (buf.empty()) continue;  // exiting
    // Without a display argument Xorg serves :0.
    x.display = xorgDisplayFromCmdline(buf).value_or(0);
    err = readProcFileAt(dir, EntryPath(pid, "status").c_str(), buf);
    if (vanished(err)) continue;
    if (err != 0) {
      return Fail(Wrap(Error::FromErrno(err, "open", fmt::format("{}/{}/status", root, pid)),
                       fmt::format("reading the owner of Xorg {}", pid)));
    }
    auto pos = buf.find("\nUid:");
    if (pos == std::string::npos) {
      return Fail(Error(fmt::format("reading the owner of Xorg {}: no Uid line", pid)));
    }
    pos += 5;
    while (pos < buf.size() && (buf[pos] == '\t' || buf[pos] == ' ')) ++pos;
    unsigned long uid = 0;
    auto [p, ec] = std::from_chars(buf.data() + pos, buf.data() + buf.size(), uid, 10);
    if (ec != std::errc()) return Fail(Error(fmt::format("reading the owner of Xorg {}: malformed Uid line", pid)));
    x.uid = static_cast<uid_t>(uid);
    out.push_back(x);
  }
  return out;
}

// Displays of regular users only: the Linux form of "not the services
// session and owned by somebody".
Result<std::vector<XorgProc>> listSessionXorg(const std::string& root) {
  static const uint32_t uidMin = [] {
    auto text = ReadFile("/etc/login.defs");  // a fact of this host, never relocated
    return uidMinFrom(text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
  }();
  TQ_ASSIGN_OR_RETURN(auto xs, listXorg(root));
  std::erase_if(xs, [](const XorgProc& x) { return x.uid < uidMin; });
  return xs;
}

Error notADisplay(std::string_view display) {
  return Error::Wrapped(
      fmt::format("{} is not an X display: {}", Quote(display), tqservice::ErrLocalProbeUnsupported.message()),
      tqservice::ErrLocalProbeUnsupported);
}

}  // namespace

ProcProbe::ProcProbe() : ProcProbe(TQServiceDir() + "/config.json") {}

namespace {

// The exe link's target, or the errno of the failure.
int readExeAt(int dirfd, const char* path, std::string& out) {
  out.resize(4096);
  ssize_t n = ::readlinkat(dirfd, path, out.data(), out.size());
  if (n < 0) {
    out.clear();
    return errno;
  }
  out.resize(static_cast<size_t>(n));
  return 0;
}

// The base name a walk compares: " (deleted)" and the directory cut off.
std::string_view exeBaseName(std::string_view path) {
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

void fillFromEnviron(tqservice::LocalSession& s, std::string_view env) {
  s.SessionID = environValue(env, "TQ_SESSION_ID").value_or("");
  s.Username = environValue(env, "USER").value_or("");
  s.Display = environValue(env, "DISPLAY").value_or("");
}

}  // namespace

Result<tqservice::LocalScan> ProcProbe::LiveScan() const {
  const std::string name = serverName();
  const std::string commWant = name.substr(0, std::min(name.size(), kCommLen));
  TQ_ASSIGN_OR_RETURN(auto table, openProcTable(procRoot_));
  walks_.fetch_add(1, std::memory_order_relaxed);
  const int dir = table.dir.get();
  std::optional<int64_t> boot;  // read once a server is found
  const long hz = ::sysconf(_SC_CLK_TCK);

  tqservice::LocalScan scan;
  std::vector<SeenServer> seen;
  std::string buf;
  std::string exe;
  for (pid_t pid : table.pids) {
    // The exe link first: it fails at once for kernel threads and for
    // processes that ended, which then cost no further read.
    const int exeErr = readExeAt(dir, EntryPath(pid, "exe").c_str(), exe);
    if (vanished(exeErr)) continue;
    const bool exeMatches = exeErr == 0 && ToLower(exeBaseName(exe)) == name;
    // A server started through a link named like server_exe has the link's
    // name as comm and the target as exe; one started through a link with
    // another name is the other way round. Either names it. comm surely holds
    // the whole name only when it is shorter than the cut.
    const bool commCounts = name.size() < kCommLen;
    if (exeErr == 0 && !exeMatches && !commCounts) continue;
    auto st = readStatAt(dir, EntryPath(pid, "stat").c_str(), buf);
    if (!st || exited(*st)) continue;
    const bool commMatches = ToLower(st->comm) == commWant;
    if (exeErr != 0) {
      // Only a process whose comm names the server counts when we cannot
      // look further; the rest of the table is not ours to inspect.
      if (commMatches) scan.Unreadable++;
      continue;
    }
    if (!exeMatches && !(commMatches && commCounts)) continue;

    int err = readProcFileAt(dir, EntryPath(pid, "environ").c_str(), buf);
    if (vanished(err)) continue;
    if (err != 0) {
      scan.Unreadable++;
      continue;
    }
    tqservice::LocalSession s;
    s.PID = pid;
    fillFromEnviron(s, buf);
    if (!boot) boot = bootTimeNanos(dir);
    if (*boot > 0 && hz > 0) {
      int64_t ns = *boot + static_cast<int64_t>(st->startTicks) * (1'000'000'000 / hz);
      s.StartedAt = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns)));
    }
    // The directory is opened after the reads: it is kept only when it
    // still shows the process they saw (same start time).
    auto held =
        std::make_shared<UniqueFd>(::openat(dir, std::to_string(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (*held) {
      auto again = readStatAt(held->get(), "stat", buf);
      if (again && again->startTicks == st->startTicks) seen.push_back({std::move(held), exe, s});
    }
    scan.Sessions.push_back(std::move(s));
  }
  std::lock_guard lk(lastMu_);
  last_ = LastWalk{name, scan.Unreadable, std::move(seen)};
  return scan;
}

std::optional<tqservice::LocalScan> ProcProbe::Recheck() const {
  std::optional<LastWalk> last;
  {
    std::lock_guard lk(lastMu_);
    last = last_;
  }
  if (!last || last->unreadable > 0 || last->servers.empty()) return std::nullopt;
  if (serverName() != last->name) return std::nullopt;
  tqservice::LocalScan scan;
  std::string buf;
  std::string exe;
  for (const auto& srv : last->servers) {
    // A process that ended (a zombie too) has no exe link; one that was
    // reaped fails every read, whoever has its pid now.
    if (readExeAt(srv.dir->get(), "exe", exe) != 0 || exe != srv.exe) return std::nullopt;
    if (readProcFileAt(srv.dir->get(), "environ", buf) != 0) return std::nullopt;
    tqservice::LocalSession now = srv.session;
    fillFromEnviron(now, buf);
    if (now != srv.session) return std::nullopt;
    scan.Sessions.push_back(std::move(now));
  }
  return scan;
}

Result<std::vector<tqservice::LocalSession>> ProcProbe::LiveSessions() const {
  TQ_ASSIGN_OR_RETURN(auto scan, LiveScan());
  return std::move(scan.Sessions);
}

Result<bool> ProcProbe::XorgOnDisplay(const std::string& display) const {
  auto want = parseXDisplay(display);
  if (!want) return Fail(notADisplay(display));
  TQ_ASSIGN_OR_RETURN(auto xs, listSessionXorg(procRoot_));
  return std::any_of(xs.begin(), xs.end(), [&](const XorgProc& x) { return x.display == *want; });
}

Result<std::string> ProcProbe::XorgDisplayForUser(const std::string& username) const {
  std::string_view want = TrimSpace(username);
  if (want.empty()) return Fail(Error("username is empty"));
  TQ_ASSIGN_OR_RETURN(auto xs, listSessionXorg(procRoot_));
  for (const auto& x : xs) {
    if (userName(x.uid) == want) return fmt::format(":{}", x.display);
  }
  return std::string();
}

Result<tqservice::DesktopOwner> ProcProbe::AnySessionDesktop() const {
  TQ_ASSIGN_OR_RETURN(auto xs, listSessionXorg(procRoot_));
  if (xs.empty()) return tqservice::DesktopOwner{};
  return tqservice::DesktopOwner{fmt::format(":{}", xs.front().display), userName(xs.front().uid)};
}

Result<bool> ProcProbe::JITAccountLeft(const std::string&) const {
  // No registry of just-in-time accounts here: the check is skipped, not
  // undetermined, so the verdict rests on the desktop checks.
  return Fail(tqservice::ErrLocalProbeUnsupported);
}

KillResult killXorgOnDisplay(const std::string& display, std::chrono::nanoseconds grace) {
  KillResult out;
  auto want = parseXDisplay(display);
  if (!want) {
    out.err = notADisplay(display);
    return out;
  }
  auto xs = listXorg();
  if (!xs) {
    out.err = xs.error();
    return out;
  }
  for (const auto& x : *xs) {
    if (x.display != *want) continue;
    if (::kill(x.pid, SIGTERM) != 0) {
      if (errno == ESRCH) continue;
      out.err = Wrap(Error::FromErrno(errno, "kill"), fmt::format("signalling Xorg {}", x.pid));
      return out;
    }
    out.pids.push_back(x.pid);
  }
  auto alive = [](pid_t pid) {
    std::string buf;
    auto st = readStat(pid, buf);
    return st && !exited(*st);
  };
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    bool any = std::any_of(out.pids.begin(), out.pids.end(), [&](int64_t p) { return alive(static_cast<pid_t>(p)); });
    if (!any) return out;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int64_t p : out.pids) {
    if (alive(static_cast<pid_t>(p)) && ::kill(static_cast<pid_t>(p), SIGKILL) != 0 && errno != ESRCH) {
      out.err = Wrap(Error::FromErrno(errno, "kill"), fmt::format("killing Xorg {}", p));
    }
  }
  // SIGKILL lands asynchronously; give the kernel a moment so that the
  // caller's next look does not still find the server.
  const auto killDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < killDeadline &&
         std::any_of(out.pids.begin(), out.pids.end(), [&](int64_t p) { return alive(static_cast<pid_t>(p)); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

}  // namespace tq::agent
