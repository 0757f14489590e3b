// Files on Windows. Permission bits have no meaning here: the access lists of
// the agent's files are set by the platform layer. Renames go through
// MoveFileExW with write-through (which is what makes them durable: there is
// no directory to flush) and are retried while another process (a virus
// scanner, the indexer) briefly holds the target open.
#include <windows.h>
// Ours, not the Win32 call of that name.
#undef ReplaceFile

#include <cerrno>
#include <climits>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/lock_file_os.h"
#include "internal/base/win32.h"

namespace tq {
namespace {

using StepError = std::function<Error(FileStep, Error)>;

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
  // Closes now; false when the close failed.
  bool reset() {
    if (!ok()) return true;
    return CloseHandle(std::exchange(h, INVALID_HANDLE_VALUE)) != 0;
  }
};

std::string randomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

Error notRegular(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: not a regular file", op, path));
}

bool transient(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

// MoveFileExW, retried for a while on the errors another process's open
// handle causes. Returns 0 or the last Win32 code.
DWORD moveReplacing(const std::string& from, const std::string& to) {
  const std::wstring wfrom = win32::Widen(from), wto = win32::Widen(to);
  DWORD code = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    code = GetLastError();
    if (!transient(code)) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
  }
  return code;
}

// Files are read and written whole; a pipe, console or device in their place
// would block or never end.
bool isDiskFile(HANDLE h) { return GetFileType(h) == FILE_TYPE_DISK; }

bool isDirectory(const std::string& path) {
  DWORD attrs = GetFileAttributesW(win32::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

DWORD writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return GetLastError();
    data.remove_prefix(n);
  }
  return 0;
}

// Writes, flushes and closes an open file; the error names `name`.
Status fillFile(Handle& h, const std::string& name, std::string_view data, const StepError& fail) {
  if (DWORD code = writeAll(h.h, data); code != 0)
    return Fail(fail(FileStep::kWrite, win32::FromCode(code, "write", name)));
  if (!FlushFileBuffers(h.h)) return Fail(fail(FileStep::kSync, win32::FromCode(GetLastError(), "sync", name)));
  if (!h.reset()) return Fail(fail(FileStep::kClose, win32::FromCode(GetLastError(), "close", name)));
  return Ok();
}

HANDLE createFile(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileW(win32::Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, flags, nullptr);
}

// Creates the temp file as `pattern` asks (see ReplaceOptions::temp).
HANDLE createTemp(const std::string& path, const std::string& pattern, std::string& tmp) {
  if (!pattern.empty() && pattern.back() != '*') {
    tmp = pattern;
    // A link planted at the fixed name is refused, not written through.
    DWORD attrs = GetFileAttributesW(win32::Widen(tmp).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    return createFile(tmp, GENERIC_WRITE, CREATE_ALWAYS);
  }
  const std::string prefix = pattern.empty() ? path + ".tmp-" : pattern.substr(0, pattern.size() - 1);
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = prefix + randomSuffix();
    h = createFile(tmp, GENERIC_WRITE, CREATE_NEW);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return h;
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  std::string tmp;
  StepError fail = [&](FileStep step, Error e) { return opts.wrap ? opts.wrap(step, e, tmp) : e; };
  Handle h(createTemp(path, opts.temp, tmp));
  if (!h.ok()) return Fail(fail(FileStep::kOpen, win32::FromCode(GetLastError(), "open", tmp)));
  Status st = fillFile(h, tmp, data, fail);
  if (st) {
    if (DWORD code = moveReplacing(tmp, path); code != 0)
      st = Fail(fail(FileStep::kRename, win32::FromCode(code, "rename", tmp + " " + path)));
  }
  if (!st) {
    h.reset();
    DeleteFileW(win32::Widen(tmp).c_str());
  }
  return st;
}

Status WriteFileInPlace(const std::string& path, std::string_view data, FileMode,
                        const std::function<Error(FileStep, const Error&)>& wrap) {
  StepError fail = [&](FileStep step, Error e) { return wrap ? wrap(step, e) : e; };
  Handle h(createFile(path, GENERIC_WRITE, OPEN_ALWAYS));
  if (!h.ok()) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && isDirectory(path))
      return Fail(fail(FileStep::kOpen, Error::FromErrno(EISDIR, "open", path)));
    return Fail(fail(FileStep::kOpen, win32::FromCode(code, "open", path)));
  }
  if (!isDiskFile(h.h)) return Fail(fail(FileStep::kOpen, notRegular("open", path)));
  if (!SetEndOfFile(h.h)) return Fail(fail(FileStep::kOpen, win32::FromCode(GetLastError(), "truncate", path)));
  return fillFile(h, path, data, fail);
}

Status ReadFileChunks(const std::string& path, const std::function<void(std::string_view)>& sink,
                      const std::function<Error(FileStep, const Error&)>& wrap) {
  auto fail = [&](FileStep step, Error e) { return Fail(wrap ? wrap(step, e) : e); };
  // A directory opens on POSIX and fails at the read; keep that wording.
  if (isDirectory(path)) return fail(FileStep::kRead, Error::FromErrno(EISDIR, "read", path));
  Handle h(createFile(path, GENERIC_READ, OPEN_EXISTING));
  if (!h.ok()) return fail(FileStep::kOpen, win32::FromCode(GetLastError(), "open", path));
  if (!isDiskFile(h.h)) return fail(FileStep::kOpen, notRegular("open", path));
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.h, buf, sizeof buf, &n, nullptr))
      return fail(FileStep::kRead, win32::FromCode(GetLastError(), "read", path));
    if (n == 0) return Ok();
    sink(std::string_view(buf, n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  std::string out;
  TQ_TRY(ReadFileChunks(path, [&](std::string_view chunk) { out.append(chunk); }));
  return out;
}

Status MkdirAll(const std::string& path, FileMode perm) {
  DWORD attrs = GetFileAttributesW(win32::Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return Ok();
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  // Stop at a drive ("C:") or the root of a share.
  if (size_t slash = trimmed.find_last_of("/\\"); slash != std::string::npos && slash > 0) {
    std::string parent = trimmed.substr(0, slash);
    if (!(parent.size() == 2 && parent[1] == ':') && parent != "\\" && parent != "/") TQ_TRY(MkdirAll(parent, perm));
  }
  if (!CreateDirectoryW(win32::Widen(trimmed).c_str(), nullptr)) {
    DWORD code = GetLastError();
    // Lost a race with another creator: fine if it is a directory.
    if (code == ERROR_ALREADY_EXISTS && isDirectory(trimmed)) return Ok();
    return Fail(win32::FromCode(code, "mkdir", path));
  }
  return Ok();
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(win32::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<FileInfo> Stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(win32::Widen(path).c_str(), GetFileExInfoStandard, &d))
    return Fail(win32::FromCode(GetLastError(), "stat", path));
  return FileInfo{.isDir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                  .size = static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow)};
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(win32::Widen(path).c_str())) return Fail(win32::FromCode(GetLastError(), "remove", path));
  return Ok();
}

// ---- LockFile ----

namespace {

bool processAlive(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // exists, not ours to open
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

}  // namespace

namespace detail {

// Creates the lock file exclusively with the holder's pid already written;
// returns 0 or an errno value (EEXIST when the lock is taken).
int CreateLockFile(const std::string& path) {
  Handle h(createFile(path, GENERIC_WRITE, CREATE_NEW));
  if (!h.ok()) {
    DWORD code = GetLastError();
    int err = win32::ErrnoFromCode(code);
    return err != 0 ? err : EIO;
  }
  std::string pid = fmt::format("{}\n", GetCurrentProcessId());
  // A short write only weakens the holder record; the file's existence is the lock.
  (void)writeAll(h.h, pid);
  return 0;
}

struct FileIdentity {
  DWORD volume = 0, indexHigh = 0, indexLow = 0;
  FILETIME written{};
  bool operator==(const FileIdentity& o) const {
    return volume == o.volume && indexHigh == o.indexHigh && indexLow == o.indexLow;
  }
};

bool identify(const std::string& path, FileIdentity& id) {
  Handle h(createFile(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.ok() || !GetFileInformationByHandle(h.h, &info)) return false;
  id = FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, info.ftLastWriteTime};
  return true;
}

// Removes the lock file at path if it is stale; false when it is live or
// could not be examined.
bool RemoveStaleLockFile(const std::string& path, int attempt) {
  using namespace std::chrono;
  FileIdentity judged;
  if (!identify(path, judged)) return false;
  auto content = ReadFile(path);
  int64_t holder = content ? LockFileHolder(*content) : 0;
  ULARGE_INTEGER t{};
  t.LowPart = judged.written.dwLowDateTime;
  t.HighPart = judged.written.dwHighDateTime;
  // FILETIME counts 100 ns from 1601; the Unix epoch is 11644473600 s later.
  auto mtime = system_clock::time_point{duration_cast<system_clock::duration>(
      nanoseconds{static_cast<int64_t>(t.QuadPart) * 100} - seconds{11644473600LL})};
  auto age = system_clock::now() - mtime;
  bool stale = (holder > 0 && (holder > UINT32_MAX || !processAlive(static_cast<DWORD>(holder)))) ||
               (holder == 0 && age > seconds{60}) || age > seconds{600};
  if (!stale) return false;
  // Move the lock aside before deleting it, and delete only the file that
  // was judged: a contender may have replaced it with a live one meanwhile.
  std::string aside = fmt::format("{}.stale-{}-{}", path, GetCurrentProcessId(), attempt);
  if (MoveFileExW(win32::Widen(path).c_str(), win32::Widen(aside).c_str(), 0)) {
    FileIdentity moved;
    if (identify(aside, moved) && !(moved == judged)) {
      // Not the file we judged: put it back unless yet another lock appeared.
      MoveFileExW(win32::Widen(aside).c_str(), win32::Widen(path).c_str(), 0);
    }
    DeleteFileW(win32::Widen(aside).c_str());
  }
  return true;
}

}  // namespace detail

LockFile::~LockFile() {
  if (!path_.empty()) DeleteFileW(win32::Widen(path_).c_str());
}

}  // namespace tq
