/*
 * Implements the diagnostics file helpers with Win32 calls, taking UTF-8 paths and widening them
 * for the W functions. Handle owns one HANDLE and closes it on destruction; the reader, spool and
 * work file each hold one. Wildcards are expanded here rather than by the system: globPaths splits
 * the pattern at separators, expands each element with names and matchElement, and keeps only
 * paths that exist at the end. Spool I/O is positioned through OVERLAPPED offsets under a mutex,
 * and the spool file is created delete-on-close.
 */
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "internal/base/path_join.h"
#include "internal/base/win32.h"
#include "internal/diag/files.h"

namespace tq::diag {

namespace {

// Non-copyable owner of one handle. INVALID_HANDLE_VALUE is its empty state, and close reports
// success when nothing is open.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { (void)close(); }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  // std::exchange empties the handle before CloseHandle, so the destructor never closes it a
  // second time.
  bool close() { return !ok() || CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0; }

 private:
  HANDLE h_;
};

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// FILETIME counts 100 ns steps since 1601-01-01.
SysTime toSysTime(const FILETIME& ft) {
  // Joins the two DWORD halves into one tick count. A FILETIME equal to kEpochDiff gives 0, the
  // Unix epoch; each tick is 100 ns.
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  constexpr int64_t kEpochDiff = 116444736000000000;  // 1601 → 1970
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds((ticks - kEpochDiff) * 100)));
}

// Names in dir, without "." and "..".
Result<std::vector<std::string>> names(const std::string& dir) {
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(win32::Widen(JoinPath(dir, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};  // an empty drive root
    return Fail(win32::FromCode(code, "open", dir));
  }
  std::vector<std::string> out;
  do {
    std::string n = win32::Narrow(fd.cFileName);
    if (n != "." && n != "..") out.push_back(std::move(n));
  } while (FindNextFileW(h, &fd));
  // FindNextFileW returns false both at the end and on failure; only ERROR_NO_MORE_FILES marks a
  // normal end.
  DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return Fail(win32::FromCode(code, "readdirent", dir));
  return out;
}

const Error kBadPattern = Error::Sentinel("syntax error in pattern");

// Whether the class at pat[p] ('[' ... ']') takes c; `end` is set just past it.
bool classMatch(std::string_view pat, size_t p, char c, size_t& end) {
  // Through `first`, a ']' directly after '[' or after the negation mark is taken as a member
  // rather than the close. A range needs a '-' followed by something other than ']', so "[a-]"
  // holds 'a' and '-'. Example: "[a-c]" against 'b' gives lo 'a', hi 'c' and a hit, and end points
  // just past ']'.
  size_t q = p + 1;
  const bool negate = q < pat.size() && (pat[q] == '^' || pat[q] == '!');
  if (negate) ++q;
  bool hit = false;
  for (bool first = true; q < pat.size() && (pat[q] != ']' || first); first = false) {
    char lo = pat[q], hi = lo;
    if (q + 2 < pat.size() && pat[q + 1] == '-' && pat[q + 2] != ']') {
      hi = pat[q + 2];
      q += 3;
    } else {
      ++q;
    }
    if (lo <= c && c <= hi) hit = true;
  }
  end = q + 1;
  return hit != negate;
}

// One path element against one pattern element: '*', '?', and '[...]' with
// ranges and '^' or '!' negation. Case counts, as in the Linux build.
Result<bool> matchElement(std::string_view pat, std::string_view name) {
  // This first pass only validates: each '[' needs a closing ']', skipping a leading negation mark
  // and a leading ']'. A failure makes the whole element kBadPattern, even if matching would never
  // reach that class.
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] != '[') continue;
    size_t q = i + 1;
    if (q < pat.size() && (pat[q] == '^' || pat[q] == '!')) ++q;
    if (q < pat.size() && pat[q] == ']') ++q;
    q = pat.find(']', q);
    if (q == std::string_view::npos) return Fail(kBadPattern);
    i = q;
  }
  // Matches greedily and backtracks to the last '*', where starP is its position and starN is how
  // much of the name it has taken. Example: "a*c" against "abc": 'a' matches, '*' records n=1, 'c'
  // fails on 'b', the star takes 'b' (n=2), then 'c' matches.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size()) {
      const char c = pat[p];
      size_t end = 0;
      if (c == '*') {
        starP = p++;
        starN = n;
        continue;
      }
      if (c == '?' || (c == '[' ? classMatch(pat, p, name[n], end) : c == name[n])) {
        p = c == '[' ? end : p + 1;
        ++n;
        continue;
      }
    }
    // Mismatch: let the last '*' take one more character.
    if (starP == std::string_view::npos) return false;
    p = starP + 1;
    n = ++starN;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// A '[' alone counts, so an element containing one is always expanded and validated.
bool hasWildcard(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

class HandleReader final : public SourceReader {
 public:
  HandleReader(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  Result<size_t> read(char* buf, size_t cap) override {
    DWORD n = 0;
    // Each read is capped at 1 << 30 bytes so the count fits a DWORD; a larger request gets a
    // short read.
    if (!ReadFile(h_.get(), buf, static_cast<DWORD>(std::min<size_t>(cap, 1 << 30)), &n, nullptr))
      return Fail(win32::FromCode(GetLastError(), "read", path_));
    return static_cast<size_t>(n);
  }

 private:
  Handle h_;
  std::string path_;
};

// Positioned reads and writes on a synchronous handle: the offset rides in
// the OVERLAPPED structure.
OVERLAPPED at(uint64_t offset) {
  // Splits the 64-bit offset into low and high DWORDs. For example, 0x100000010 gives Offset 0x10
  // and OffsetHigh 1.
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

class FileSpool final : public Spool {
 public:
  explicit FileSpool(HANDLE h) : h_(h) {}
  Status writeAt(uint64_t offset, std::string_view data) override {
    // Serialises reads and writes on the one handle.
    std::lock_guard lock(mu_);
    while (!data.empty()) {
      OVERLAPPED ov = at(offset);
      DWORD n = 0;
      if (!WriteFile(h_.get(), data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30)), &n, &ov))
        return Fail(win32::FromCode(GetLastError(), "write", "diagnostics spool"));
      // Loops over partial writes, advancing both the data and the offset by each count.
      data.remove_prefix(n);
      offset += n;
    }
    return Ok();
  }
  Result<size_t> readAt(uint64_t offset, char* buf, size_t cap) override {
    std::lock_guard lock(mu_);
    OVERLAPPED ov = at(offset);
    DWORD n = 0;
    if (!ReadFile(h_.get(), buf, static_cast<DWORD>(std::min<size_t>(cap, 1 << 30)), &n, &ov)) {
      // A positioned read past the end fails with ERROR_HANDLE_EOF. It is turned into a 0-byte
      // read, so callers see end of file as they do on Linux.
      if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
      return Fail(win32::FromCode(GetLastError(), "read", "diagnostics spool"));
    }
    return static_cast<size_t>(n);
  }

 private:
  std::mutex mu_;
  Handle h_;
};

std::string randomHex() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return fmt::format("{:016x}", rng());
}

class HandleWorkFile final : public WorkFile {
 public:
  HandleWorkFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  const std::string& path() const override { return path_; }
  Status write(std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      // With no OVERLAPPED, each write goes to the handle's current position, so successive calls
      // append in order.
      if (!WriteFile(h_.get(), data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30)), &n, nullptr))
        return Fail(win32::FromCode(GetLastError(), "write", path_));
      data.remove_prefix(n);
    }
    return Ok();
  }
  Status sync() override {
    if (!FlushFileBuffers(h_.get())) return Fail(win32::FromCode(GetLastError(), "sync", path_));
    return Ok();
  }
  Result<int64_t> size() override {
    LARGE_INTEGER s{};
    if (!GetFileSizeEx(h_.get(), &s)) return Fail(win32::FromCode(GetLastError(), "stat", path_));
    return static_cast<int64_t>(s.QuadPart);
  }
  Status close() override {
    // Once the handle is empty, a second close returns Ok.
    if (!h_.close()) return Fail(win32::FromCode(GetLastError(), "close", path_));
    return Ok();
  }

 private:
  Handle h_;
  std::string path_;
};

}  // namespace

std::string baseName(std::string_view path) {
  size_t s = path.find_last_of("\\/");
  return std::string(s == std::string_view::npos ? path : path.substr(s + 1));
}

// Forward slashes in the pattern become backslashes; dir is used as given.
std::string patternLocator(const std::string& dir, const std::string& pattern) {
  std::string p = pattern;
  std::replace(p.begin(), p.end(), '/', '\\');
  return JoinPath(dir, p);
}

// A backslash separates on Windows; a wildcard character of the directory
// is matched literally through a one-character class.
std::string globPattern(const std::string& dir, const std::string& pattern) {
  // Example: "C:\logs[1]" becomes "C:\logs[[]1]", and matchElement's class "[[]" then matches only
  // '['.
  std::string escaped;
  for (char c : dir) {
    if (c == '*' || c == '?' || c == '[') {
      escaped += '[';
      escaped += c;
      escaped += ']';
    } else {
      escaped += c;
    }
  }
  return patternLocator(escaped, pattern);
}

Result<SourceStat> statSource(const std::string& path) {
  // Opened (attributes only) so that a link is followed to its target.
  Handle h(CreateFileW(win32::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return Fail(win32::FromCode(GetLastError(), "stat", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return Fail(win32::FromCode(GetLastError(), "stat", path));
  SourceStat s;
  // Anything that is neither a directory nor a device counts as regular.
  s.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  s.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  s.modified = toSysTime(info.ftLastWriteTime);
  return s;
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  TQ_ASSIGN_OR_RETURN(auto entries, names(dir));
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& n : entries) out.push_back(JoinPath(dir, n));
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> globPaths(const std::string& pattern) {
  // The root ("C:\", "\") is taken as it stands; the rest element by element.
  size_t start = 0;
  std::string root;
  // Example: "C:\logs\*.log" gives root "C:\" and elements "logs" and "*.log". "\x\y" gives root
  // "\", and a relative pattern gets an empty root.
  if (pattern.size() >= 2 && pattern[1] == ':') {
    start = 2;
    root = pattern.substr(0, 2);
  }
  if (start < pattern.size() && isSeparator(pattern[start])) {
    root += '\\';
    ++start;
  }
  std::vector<std::string> elements;
  // i runs up to pattern.size() inclusive; empty elements from doubled or trailing separators are
  // dropped.
  for (size_t i = start; i <= pattern.size();) {
    size_t end = i;
    while (end < pattern.size() && !isSeparator(pattern[end])) ++end;
    if (end > i) elements.emplace_back(pattern.substr(i, end - i));
    i = end + 1;
  }
  // current holds every path matching the elements seen so far, starting from the root alone.
  std::vector<std::string> current{root};
  for (const std::string& element : elements) {
    std::vector<std::string> next;
    for (const std::string& base : current) {
      auto join = [&](const std::string& name) { return base.empty() ? name : JoinPath(base, name); };
      // A literal element is appended without checking that it exists; the final existence check
      // prunes it.
      if (!hasWildcard(element)) {
        next.push_back(join(element));
        continue;
      }
      // A directory that is not there, or not a directory, matches nothing.
      auto entries = names(base.empty() ? "." : base);
      if (!entries) {
        // Even with nothing to list, the element is checked against an empty name, so a malformed
        // pattern still fails instead of matching nothing.
        if (auto bad = matchElement(element, ""); !bad) return Fail(bad.error());
        continue;
      }
      for (const auto& n : *entries) {
        TQ_ASSIGN_OR_RETURN(bool hit, matchElement(element, n));
        if (hit) next.push_back(join(n));
      }
    }
    current = std::move(next);
  }
  std::vector<std::string> out;
  for (auto& p : current) {
    // Keeps only paths that exist. An empty pattern leaves an empty root, which is dropped here.
    if (!p.empty() && GetFileAttributesW(win32::Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::unique_ptr<SourceReader>> openSource(const std::string& path, int64_t offset) {
  HANDLE h =
      CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::FromCode(GetLastError(), "open", path));
  // The reader owns the handle from here on, so a return after a failed seek still closes it.
  auto reader = std::make_unique<HandleReader>(h, path);
  if (offset > 0) {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    // Moves the handle's own file pointer, which HandleReader's ReadFile reads from.
    if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return Fail(win32::FromCode(GetLastError(), "seek", path));
  }
  return std::unique_ptr<SourceReader>(std::move(reader));
}

// Deleted by the system when its handle closes, even if this process dies.
Result<std::shared_ptr<Spool>> newFileSpool(const std::string& dir) {
  std::string path = JoinPath(dir, "spool-" + randomHex() + ".tmp");
  // Share mode 0 blocks any other open while the spool holds the handle. CREATE_NEW fails on an
  // existing name, and unlike createWorkFile there is no retry.
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::FromCode(GetLastError(), "open", path));
  return std::shared_ptr<Spool>(std::make_shared<FileSpool>(h));
}

Result<std::unique_ptr<WorkFile>> createWorkFile(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix) {
  // Retries only when the name already exists, each time with a fresh random name, for attempts 0
  // to 100.
  for (int attempt = 0;; ++attempt) {
    std::string path = JoinPath(dir, prefix + randomHex() + suffix);
    // FILE_SHARE_READ lets others read the file while it is written, but not write to it or delete
    // it.
    HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::unique_ptr<WorkFile>(std::make_unique<HandleWorkFile>(h, path));
    DWORD code = GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= 100)
      return Fail(win32::FromCode(code, "open", path));
  }
}

// Permission bits do not apply on Windows; callers restrict bundles with an
// access list (Platform::SetFilePermissions).
Status setMode(const std::string&, uint32_t) { return Ok(); }

Status renameFile(const std::string& from, const std::string& to) {
  // MOVEFILE_REPLACE_EXISTING replaces the target as rename(2) does; MOVEFILE_WRITE_THROUGH
  // returns only once the move has reached the disk.
  if (!MoveFileExW(win32::Widen(from).c_str(), win32::Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(win32::FromCode(GetLastError(), "rename", from + " " + to));
  return Ok();
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // A zero result, or a length that would not fit in buf, falls back to the fixed Temp directory.
  std::string dir = (n == 0 || n > MAX_PATH) ? std::string("C:\\Windows\\Temp") : win32::Narrow(buf);
  while (dir.size() > 3 && isSeparator(dir.back())) dir.pop_back();
  return dir;
}

}  // namespace tq::diag
