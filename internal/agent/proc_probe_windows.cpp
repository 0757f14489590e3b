/*
 * Windows implementation of ProcProbe. Server processes are found in a Toolhelp process snapshot
 * by comparing each lowercased executable name with serverName(). Desktop questions are answered
 * by enumerating Terminal Services sessions and passing the list to the shared wts* lookups. The
 * wtsapi32 entry points are resolved once into a static table, and a missing export becomes an
 * error for the call that needs it. Recheck always declines, so every look is a full walk counted
 * by walks_; account checks and killing return ErrLocalProbeUnsupported.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <fmt/format.h>

#include "internal/agent/proc_probe.h"
#include "internal/base/path_join.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/win32.h"

namespace tq::agent {

const std::string_view kDefaultServerExe = "bin\\Veltano-server.exe";
namespace {

// Terminal Services, looked up at run time: not every edition (nor Wine)
// ships every export, and a missing one is the probe's error, not a failed
// start of the program.
constexpr DWORD kWTSUserName = 5;
// Mirrors the WTS_SESSION_INFOW layout, so the array returned by the enumerate call can be indexed
// directly; field order and types must match.
struct WtsSessionInfoW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  DWORD State;
};
using EnumerateFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, WtsSessionInfoW**, DWORD*);
using QueryFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, LPWSTR*, DWORD*);
using FreeFn = void(WINAPI*)(PVOID);

// A null member means the export was not found; each caller checks the pointers it uses before
// calling them.
struct Wts {
  EnumerateFn enumerate = nullptr;
  QueryFn query = nullptr;
  FreeFn free = nullptr;
};

const Wts& wts() {
  // A function-local static is initialised once, even with concurrent callers. The module handle
  // is never released, so the resolved pointers stay valid for the life of the process.
  static const Wts api = [] {
    Wts w;
    // Searches System32 only; if the DLL is absent, all three pointers stay null.
    HMODULE dll = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return w;
    // The cast goes through void* because FARPROC does not convert directly to the typed pointer.
    w.enumerate = reinterpret_cast<EnumerateFn>(reinterpret_cast<void*>(GetProcAddress(dll, "WTSEnumerateSessionsW")));
    w.query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(dll, "WTSQuerySessionInformationW")));
    w.free = reinterpret_cast<FreeFn>(reinterpret_cast<void*>(GetProcAddress(dll, "WTSFreeMemory")));
    return w;
  }();
  return api;
}

// A system error in Go's plain wording: the reason alone.
Error sysErr(DWORD code) { return Error(win32::MessageText(code)); }

// Gives the system text for ERROR_PROC_NOT_FOUND, prefixed with the name of the export.
Error missing(const char* fn) { return Wrap(sysErr(ERROR_PROC_NOT_FOUND), fmt::format("wtsapi32!{}", fn)); }

// A null buffer on success gives an empty name; any returned buffer is released with the API's own
// free function.
Result<std::string> wtsUserName(const Wts& api, DWORD id) {
  if (!api.query || !api.free) return Fail(missing("WTSQuerySessionInformationW"));
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  // A null server handle means the local machine.
  if (!api.query(nullptr, id, kWTSUserName, &buf, &bytes)) {
    return Fail(Wrap(sysErr(GetLastError()), "querying WTSUserName"));
  }
  std::string user = buf ? win32::Narrow(buf) : std::string();
  if (buf) api.free(buf);
  return user;
}

Result<std::vector<WtsSession>> enumWTSSessions() {
  const Wts& api = wts();
  if (!api.enumerate || !api.free) return Fail(missing("WTSEnumerateSessionsW"));
  WtsSessionInfoW* list = nullptr;
  DWORD count = 0;
  // The reserved argument must be 0 and the version 1.
  if (!api.enumerate(nullptr, 0, 1, &list, &count)) {
    return Fail(Wrap(sysErr(GetLastError()), "enumerating terminal sessions"));
  }
  std::vector<WtsSession> out;
  Status failure = Ok();
  for (DWORD i = 0; i < count && list; ++i) {
    const auto& s = list[i];
    // Session 0 and any state other than active or disconnected are skipped before the owner is
    // queried, so only candidate desktops are kept.
    if (s.SessionId == 0 || (s.State != kWTSActive && s.State != kWTSDisconnected)) continue;
    auto user = wtsUserName(api, s.SessionId);
    // The first failed owner query aborts the whole enumeration; the list is still freed below.
    if (!user) {
      failure = Fail(Wrap(user.error(), fmt::format("reading the owner of terminal session {}", s.SessionId)));
      break;
    }
    out.push_back(WtsSession{s.SessionId, s.State, std::move(*user)});
  }
  if (list) api.free(list);
  // failure is falsy only when an owner query failed.
  if (!failure) return Fail(failure.error());
  return out;
}

// Creation time as UTC; zero when the process cannot be asked.
SysTime processStartedAt(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return ZeroTime();
  FILETIME created{}, exited{}, kernel{}, user{};
  BOOL ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
  CloseHandle(h);
  if (!ok) return ZeroTime();
  // 100 ns ticks since 1601-01-01; 11644473600 s before the Unix epoch.
  uint64_t ticks = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  // A zero creation time is treated as unknown.
  if (ticks == 0) return ZeroTime();
  constexpr int64_t kEpochDiffTicks = 116444736000000000LL;
  // One tick is 100 ns, so a FILETIME of exactly kEpochDiffTicks maps to ns 0, the Unix epoch.
  // Signed arithmetic makes earlier times negative rather than wrapping around.
  int64_t ns = (static_cast<int64_t>(ticks) - kEpochDiffTicks) * 100;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns)));
}

Result<std::vector<tqservice::LocalSession>> serversNamed(const std::string& name) {
  // Every return path below closes snap.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return Fail(Wrap(sysErr(GetLastError()), "process snapshot"));
  std::vector<tqservice::LocalSession> out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  if (!Process32FirstW(snap, &e)) {
    DWORD code = GetLastError();
    CloseHandle(snap);
    // An empty snapshot is an empty result, not an error.
    if (code == ERROR_NO_MORE_FILES) return out;
    return Fail(Wrap(sysErr(code), "enumerating processes"));
  }
  for (;;) {
    // Only the process name is lowercased, so name must already be lowercase to match.
    if (ToLower(win32::Narrow(e.szExeFile)) == name) {
      tqservice::LocalSession s;
      s.PID = e.th32ProcessID;
      // The start time stays zero when the process cannot be opened.
      s.StartedAt = processStartedAt(e.th32ProcessID);
      out.push_back(std::move(s));
    }
    // dwSize is set to the structure size before each call, as the API requires.
    e.dwSize = sizeof e;
    if (!Process32NextW(snap, &e)) {
      DWORD code = GetLastError();
      CloseHandle(snap);
      if (code == ERROR_NO_MORE_FILES) return out;
      return Fail(Wrap(sysErr(code), "enumerating processes"));
    }
  }
}

}  // namespace

ProcProbe::ProcProbe() : ProcProbe(JoinPath(TQServiceDir(), "config.json")) {}

Result<tqservice::LocalScan> ProcProbe::LiveScan() const {
  // A relaxed increment is enough because the counter only counts walks and orders nothing else.
  walks_.fetch_add(1, std::memory_order_relaxed);
  TQ_ASSIGN_OR_RETURN(auto sessions, serversNamed(serverName()));
  // No per-process read can fail here, so the unreadable count is always 0.
  return tqservice::LocalScan{std::move(sessions), 0};
}

// Every look walks: a pid alone does not vouch for a process here.
std::optional<tqservice::LocalScan> ProcProbe::Recheck() const { return std::nullopt; }

Result<std::vector<tqservice::LocalSession>> ProcProbe::LiveSessions() const {
  TQ_ASSIGN_OR_RETURN(auto scan, LiveScan());
  return std::move(scan.Sessions);
}

// Each desktop query enumerates sessions afresh. An enumeration error is returned before the
// handle is checked.
Result<bool> ProcProbe::XorgOnDisplay(const std::string& display) const {
  TQ_ASSIGN_OR_RETURN(auto sessions, enumWTSSessions());
  return wtsDesktopAlive(sessions, display);
}

Result<std::string> ProcProbe::XorgDisplayForUser(const std::string& username) const {
  TQ_ASSIGN_OR_RETURN(auto sessions, enumWTSSessions());
  return wtsDesktopForUser(sessions, username);
}

Result<tqservice::DesktopOwner> ProcProbe::AnySessionDesktop() const {
  TQ_ASSIGN_OR_RETURN(auto sessions, enumWTSSessions());
  return wtsAnyDesktop(sessions);
}

Result<bool> ProcProbe::JITAccountLeft(const std::string&) const { return Fail(tqservice::ErrLocalProbeUnsupported); }

// Sessions are not ended from here.
KillResult killXorgOnDisplay(const std::string&, std::chrono::nanoseconds) {
  // Returns an empty pid list together with the unsupported error; neither argument is used.
  return KillResult{{}, tqservice::ErrLocalProbeUnsupported};
}

}  // namespace tq::agent
