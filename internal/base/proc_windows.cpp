// Running other programs on Windows: no shell, the child in a job object so a
// deadline can end it with everything it started, stdout and stderr through
// one overlapped pipe so output, exit and cancellation are waited on together.
// The long-running Process handle has no Windows form yet.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "internal/base/proc.h"
#include "internal/base/win32.h"

namespace tq {

// Windows has no signals: a process ends with an exit code.
std::optional<Error> ProcessResult::ExitError() const {
  if (exit_code != 0) return Error(fmt::format("exit status {}", exit_code));
  return std::nullopt;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // exists, not ours to open
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

namespace {

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h != nullptr) CloseHandle(h);
  }
};

// One argument as CommandLineToArgvW and the C runtime read it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    cmd += arg[i];
  }
  cmd += L'"';
}

Result<std::wstring> lookPath(const std::string& name) {
  std::wstring wide = win32::Widen(name);
  if (name.find_first_of("/\\:") != std::string::npos) return wide;
  wchar_t found[MAX_PATH];
  DWORD n = SearchPathW(nullptr, wide.c_str(), L".exe", MAX_PATH, found, nullptr);
  if (n == 0 || n >= MAX_PATH)
    return Fail(Error::Wrapped(fmt::format("exec: \"{}\": {}", name, ErrExecNotFound.message()), ErrExecNotFound));
  return std::wstring(found, n);
}

// Our environment with `overrides` applied; names compare without case, as
// Windows does, and the block is sorted as CreateProcess expects.
std::wstring buildEnv(const std::vector<std::pair<std::string, std::string>>& overrides) {
  auto upper = [](std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(towupper(c));
    return s;
  };
  std::map<std::wstring, std::wstring> vars;  // upper-case name -> "Name=value"
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring entry(e);
      size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
      if (eq == std::wstring::npos) continue;
      vars[upper(entry.substr(0, eq))] = entry;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : overrides) vars[upper(win32::Widen(k))] = win32::Widen(k + "=" + v);
  std::wstring out;
  for (const auto& [_, entry] : vars) out += entry + L'\0';
  out += L'\0';
  return out;
}

std::atomic<unsigned> gPipeSerial{0};

}  // namespace

Result<ProcessResult> RunProcess(const Context& ctx, const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty()) return Fail("exec: no command");
  if (auto err = ctx.Err()) return Fail(*err);
  TQ_ASSIGN_OR_RETURN(std::wstring program, lookPath(argv[0]));
  std::wstring cmd;
  appendQuoted(cmd, program);
  for (size_t i = 1; i < argv.size(); ++i) {
    cmd += L' ';
    appendQuoted(cmd, win32::Widen(argv[i]));
  }

  // The read end is overlapped (so it can be waited on with the process and
  // the context); the child's end is a plain inheritable handle.
  const std::wstring pipeName =
      win32::Widen(fmt::format("\\\\.\\pipe\\tq-run-{}-{}", GetCurrentProcessId(), gPipeSerial.fetch_add(1)));
  OwnedHandle readEnd(
      CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr));
  if (readEnd.h == nullptr) return Fail(win32::FromCode(GetLastError(), "pipe"));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle writeEnd(
      CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (writeEnd.h == nullptr) return Fail(win32::FromCode(GetLastError(), "pipe"));
  OwnedHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (nul.h == nullptr) return Fail(win32::FromCode(GetLastError(), "open", "NUL"));

  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (job.h == nullptr) return Fail(win32::FromCode(GetLastError(), "CreateJobObject"));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.h;
  si.hStdOutput = writeEnd.h;
  si.hStdError = writeEnd.h;
  std::wstring env = buildEnv(opts.env);
  std::wstring dir = win32::Widen(opts.dir);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(),
                      dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return Fail(Error::Wrapped(fmt::format("exec: \"{}\": {}", argv[0], ErrExecNotFound.message()), ErrExecNotFound));
    return Fail(win32::FromCode(code, "exec", argv[0]));
  }
  OwnedHandle process(pi.hProcess), thread(pi.hThread);
  AssignProcessToJobObject(job.h, process.h);
  ResumeThread(thread.h);
  CloseHandle(std::exchange(writeEnd.h, nullptr));  // EOF once the child and its children are done

  // Cancellation wakes the wait at once through this event.
  OwnedHandle cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Registration reg = ctx.OnDone([h = cancelled.h] { SetEvent(h); });
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      opts.timeout.count() > 0 ? std::optional(Clock::now() + opts.timeout) : std::nullopt;

  ProcessResult r;
  OwnedHandle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = readDone.h;
  char buf[16 * 1024];
  bool reading = false, eof = false, exited = false;
  std::optional<Clock::time_point> drainUntil;
  std::optional<Error> failure;
  while (!eof || !exited) {
    if (!eof && !reading) {
      ResetEvent(readDone.h);
      if (ReadFile(readEnd.h, buf, sizeof buf, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) {
        reading = true;
      } else {
        eof = true;  // broken pipe: every writer is gone
        continue;
      }
    }
    HANDLE waits[3];
    DWORD n = 0;
    waits[n++] = cancelled.h;
    if (!exited) waits[n++] = process.h;
    if (reading) waits[n++] = readDone.h;
    auto until = deadline;
    if (drainUntil && (!until || *drainUntil < *until)) until = drainUntil;
    DWORD ms = INFINITE;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      ms = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
    }
    DWORD w = WaitForMultipleObjects(n, waits, FALSE, ms);
    if (w == WAIT_OBJECT_0) {
      failure = ctx.Err().value_or(ErrCanceled);
      break;
    }
    if (w == WAIT_TIMEOUT) {
      if (deadline && Clock::now() >= *deadline) {
        failure = ErrDeadlineExceeded;
        break;
      }
      break;  // drained for wait_delay: a background child still holds the pipe
    }
    if (w == WAIT_FAILED) {
      failure = win32::FromCode(GetLastError(), "wait", argv[0]);
      break;
    }
    HANDLE hit = waits[w - WAIT_OBJECT_0];
    if (hit == process.h) {
      DWORD code = 0;
      GetExitCodeProcess(process.h, &code);
      r.exit_code = static_cast<int>(code);
      exited = true;
      drainUntil = Clock::now() + opts.wait_delay;
    } else if (hit == readDone.h) {
      reading = false;
      DWORD got = 0;
      if (!GetOverlappedResult(readEnd.h, &ov, &got, FALSE)) {
        eof = true;
        continue;
      }
      size_t room = opts.max_output > r.output.size() ? opts.max_output - r.output.size() : 0;
      size_t keep = std::min<size_t>(room, got);
      r.output.append(buf, keep);
      if (keep < got) r.truncated = true;
    }
  }
  if (reading) {
    // The buffer must outlive the read: cancel it and wait for it to settle.
    CancelIoEx(readEnd.h, &ov);
    DWORD ignored = 0;
    GetOverlappedResult(readEnd.h, &ov, &ignored, TRUE);
  }
  if (failure) {
    TerminateJobObject(job.h, 1);
    WaitForSingleObject(process.h, 5000);
    return Fail(*failure);
  }
  return r;
}

}  // namespace tq
