/*
 * Win32 implementation of the same file operations. It takes UTF-8 paths and widens them for the W
 * functions. A non-copyable handle wrapper closes each opened file on every return path.
 * copyFileSync copies in 64 KiB chunks, flushes with FlushFileBuffers and checks the destination's
 * close. Replacement uses MoveFileExW with replace-existing and write-through.
 */
#include <windows.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/win32.h"
#include "internal/platform/fileops.h"

namespace tq::platform::fileops {

namespace {

// Owns one HANDLE; the destructor closes it unless close already ran.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
  // The handle is swapped for INVALID_HANDLE_VALUE before CloseHandle, so a second call, including
  // the destructor's, does nothing and reports success.
  bool close() { return !ok() || CloseHandle(std::exchange(h, INVALID_HANDLE_VALUE)) != 0; }
};

}  // namespace

Status examine(const std::string& path) {
  if (GetFileAttributesW(win32::Widen(path).c_str()) == INVALID_FILE_ATTRIBUTES)
    return Fail(win32::FromCode(GetLastError(), "stat", path));
  return Ok();
}

Status removeFile(const std::string& path) {
  if (!DeleteFileW(win32::Widen(path).c_str())) {
    DWORD code = GetLastError();
    // A missing file and a missing directory both count as already removed.
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
      return Fail(win32::FromCode(code, "remove", path));
  }
  return Ok();
}

Status copyFileSync(const std::string& src, const std::string& dst) {
  // Read and delete sharing are allowed, so other readers and a delete of the source are not
  // blocked during the copy.
  Handle in(CreateFileW(win32::Widen(src).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in.ok()) return Fail(Wrap(win32::FromCode(GetLastError(), "open", src), fmt::format("opening source {}", src)));
  Handle out(
      CreateFileW(win32::Widen(dst).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.ok()) return Fail(Wrap(win32::FromCode(GetLastError(), "open", dst), fmt::format("creating {}", dst)));
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in.h, buf, sizeof buf, &n, nullptr))
      return Fail(Wrap(win32::FromCode(GetLastError(), "read", src), fmt::format("copying {} -> {}", src, dst)));
    if (n == 0) break;
    for (DWORD off = 0; off < n;) {
      DWORD w = 0;
      // WriteFile may write fewer bytes than asked; off advances by the amount actually written.
      if (!WriteFile(out.h, buf + off, n - off, &w, nullptr))
        return Fail(Wrap(win32::FromCode(GetLastError(), "write", dst), fmt::format("copying {} -> {}", src, dst)));
      off += w;
    }
  }
  if (!FlushFileBuffers(out.h))
    return Fail(Wrap(win32::FromCode(GetLastError(), "sync", dst), fmt::format("fsync {}", dst)));
  // The source's close result is ignored; only the destination's close can fail the copy.
  in.close();
  // close returns false only when CloseHandle failed, so GetLastError still holds that call's
  // code.
  if (!out.close()) return Fail(Wrap(win32::FromCode(GetLastError(), "close", dst), fmt::format("closing {}", dst)));
  return Ok();
}

Status replaceFile(const std::string& tmp, const std::string& dst) {
  if (!MoveFileExW(win32::Widen(tmp).c_str(), win32::Widen(dst).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(win32::FromCode(GetLastError(), "rename", tmp + " " + dst));
  return Ok();
}

// A running or just-exited program's image stays open for a moment: the
// move then fails with a sharing violation or access denied.
bool isReplaceBusy(const Error& err) {
  int e = err.sys_errno();
  return e == EBUSY || e == EACCES;
}

long currentPid() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace tq::platform::fileops
