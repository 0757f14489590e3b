/*
 * Platform-independent parts of the file helpers: the default atomic write, path splitting,
 * parsing a lock file's content, and the lock acquisition loop, which relies on the per-platform
 * detail functions to create lock files and to clear stale ones.
 */
#include "internal/base/fs.h"

#include <cerrno>
#include <charconv>
#include <thread>

#include "internal/base/lock_file_os.h"
#include "internal/base/text.h"

namespace tq {

Status WriteFileAtomic(const std::string& path, std::string_view data, FileMode perm) {
  return ReplaceFile(path, data, ReplaceOptions{.perm = perm});
}

std::string Dirname(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos) return ".";
  // A file in the root keeps the separator itself, so "/x" gives "/" rather than an empty string.
  if (slash == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, slash));
}

int64_t LockFileHolder(std::string_view content) {
  std::string_view s = TrimSpace(content);
  if (size_t nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  s = TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t pid = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  // An overflowing number makes from_chars report an error, so it also yields 0.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || pid <= 0) return 0;
  return pid;
}

Result<std::optional<LockFile>> LockFile::Acquire(const std::string& path, Timing timing) {
  for (int attempt = 0; attempt < timing.attempts; ++attempt) {
    int err = detail::CreateLockFile(path);
    if (err == 0) return std::optional<LockFile>(LockFile(path));
    if (err != EEXIST) return Fail(Error::FromErrno(err, "open", path));
    // A stale lock that was cleared is retried at once without a sleep, but the retry still uses
    // up an attempt.
    if (detail::RemoveStaleLockFile(path, attempt)) continue;
    std::this_thread::sleep_for(timing.retryDelay);
  }
  return std::optional<LockFile>();
}

}  // namespace tq
