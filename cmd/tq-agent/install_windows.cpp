#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/tq-agent/install_host.h"
#include "internal/base/win32.h"
#include "internal/platform/layout.h"

namespace tq::cli {

const bool kRepointIdenticalCurrent = false;
const std::string_view kGuardBinaryName = "tq-agent-update.exe";

namespace {

// CREATE_BREAKAWAY_FROM_JOB | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP |
// DETACHED_PROCESS, and the same without the breakaway (a job that forbids
// it refuses the whole start).
constexpr DWORD kDeleterFlags = 0x09000208;
constexpr DWORD kDeleterFlagsNoBreakaway = 0x08000208;

// A path the system would read differently from what we hold: not UTF-8.
bool convertible(const std::string& path) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0) >
             0 ||
         path.empty();
}

Status startDetached(const std::string& commandLine, DWORD flags, const log::Logger& logger) {
  std::wstring cmd = win32::Widen(commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
    return Fail(win32::FromCode(GetLastError(), "start", "deferred deleter"));
  // Not waited for: it outlives this process.
  CloseHandle(pi.hThread);
  if (!CloseHandle(pi.hProcess)) {
    logger.Warn("self-delete: releasing detached deleter handle failed (process still runs)", "error",
                win32::MessageText(GetLastError()));
  }
  return Ok();
}

std::string interpreter() {
  const wchar_t* comspec = _wgetenv(L"ComSpec");
  if (comspec == nullptr || *comspec == L'\0') return "C:\\Windows\\System32\\cmd.exe";
  return win32::Narrow(comspec);
}

}  // namespace

std::string ownExecutable() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return win32::Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

// A binary that an exiting process still holds gives a sharing violation or
// access denied for a moment: retried on the layout's schedule.
Status renameOver(const std::string& tmp, const std::string& dest) {
  const std::wstring from = win32::Widen(tmp), to = win32::Widen(dest);
  DWORD lastCode = 0;
  auto replace = [&]() -> Status {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return Ok();
    lastCode = GetLastError();
    return Fail(win32::MessageText(lastCode));
  };
  auto busy = [&](const Error&) { return lastCode == ERROR_SHARING_VIOLATION || lastCode == ERROR_ACCESS_DENIED; };
  return platform::replaceWithRetry(replace, busy, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

// A running program's image cannot be deleted on Windows: the file and its
// directory are marked for deletion at the next reboot, and a detached
// command interpreter deletes them a few seconds after this process exits.
void scheduleSelfDelete(const InstallEnv& env, const std::string& exe, const std::string& dir) {
  for (const std::string& path : {exe, dir}) {
    if (!convertible(path)) {
      env.logger.Warn("self-delete: utf16 path for reboot-delete failed", "path", path, "error",
                      "path is not valid UTF-8");
      continue;
    }
    if (!MoveFileExW(win32::Widen(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
      env.logger.Warn("self-delete: scheduling reboot-delete failed", "path", path, "error",
                      win32::MessageText(GetLastError()));
    }
  }
  auto spawn = [&]() -> Status {
    const std::string shell = interpreter();
    for (const std::string& part : {shell, exe, dir}) {
      // The paths go into a command line the interpreter parses.
      if (!safeForCommandInterpreter(part))
        return Fail(fmt::format("path \"{}\" has characters the command interpreter would not take literally", part));
    }
    const std::string cmd = deferredDeleteCommand(shell, exe, dir);
    auto st = startDetached(cmd, kDeleterFlags, env.logger);
    if (st) return Ok();
    env.logger.Warn("self-delete: breakaway spawn failed; retrying without CREATE_BREAKAWAY_FROM_JOB", "error",
                    st.error());
    if (auto again = startDetached(cmd, kDeleterFlagsNoBreakaway, env.logger); !again)
      return Fail(Wrap(again.error(), "starting detached deleter"));
    return Ok();
  };
  if (auto st = spawn(); !st) {
    env.logger.Warn(
        "self-delete: spawning deferred deleter failed; orphaned binary will be removed on next reboot (MoveFileEx "
        "fallback)",
        "exe", exe, "error", st.error());
    return;
  }
  env.logger.Info("self-delete: deferred deletion of orphaned binary scheduled", "exe", exe, "current_dir", dir);
}

}  // namespace tq::cli
