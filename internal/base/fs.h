// Durable file writes with exact permission bits, a cross-process lock file,
// and small file helpers. Errors read like Go's os package ("open /x:
// permission denied") and unwrap to ErrNotExist / ErrExist / ErrPermission.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tq {

// Permission bits as the POSIX mode words them (0600, 0644, ...).
using FileMode = uint32_t;

// The steps of a file operation, for callers that word each step's error.
enum class FileStep { kOpen, kRead, kWrite, kSync, kChmod, kClose, kRename, kSyncDir };

// How ReplaceFile names its temp file and reports failures.
struct ReplaceOptions {
  FileMode perm = 0600;
  // The temp file: empty is "<path>.tmp-<random>"; a name ending in '*' is
  // that prefix plus a random suffix, created exclusively; any other name is
  // used as it is (created or truncated).
  std::string temp;
  // Each failing step's error ("write <tmp>: <reason>", "rename <tmp>
  // <path>: <reason>") passes through `wrap` when set, so a caller keeps its
  // own wording; `tmp` is the temp file's name.
  std::function<Error(FileStep step, const Error& err, const std::string& tmp)> wrap;
  // Whether a failed flush of the directory after the rename is reported
  // (the new content is in place by then either way).
  bool dirSyncErrors = true;
};

// Replaces path durably: the temp file in the same directory is written,
// flushed, given exactly `perm` (umask ignored), renamed over path, and the
// directory is flushed. On failure the temp file is removed and path is left
// as it was.
[[nodiscard]] Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts);
// ReplaceFile with the default temp name and error texts.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data, FileMode perm);

// Rewrites path in place (create or truncate), flushes it and sets exactly
// `perm`. Each failing step's error passes through `wrap` when set.
[[nodiscard]] Status WriteFileInPlace(const std::string& path, std::string_view data, FileMode perm,
                                      const std::function<Error(FileStep, const Error&)>& wrap = {});

// The whole content of path.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// Reads path in pieces, handing each to `sink`; the errors name the step
// ("open <path>: ...", "read <path>: ...") and pass through `wrap` when set.
[[nodiscard]] Status ReadFileChunks(const std::string& path, const std::function<void(std::string_view)>& sink,
                                    const std::function<Error(FileStep, const Error&)>& wrap = {});

// Creates path and missing parents; directories it creates get exactly
// `perm`. An existing directory is fine; an existing non-directory fails.
[[nodiscard]] Status MkdirAll(const std::string& path, FileMode perm);

// Whether anything exists at path (symlinks followed).
bool Exists(const std::string& path);

struct FileInfo {
  bool isDir = false;
  int64_t size = 0;
};
// What is at path (symlinks followed); "stat <path>: ..." when that fails.
[[nodiscard]] Result<FileInfo> Stat(const std::string& path);

// Removes a file; "remove <path>: ..." when that fails.
[[nodiscard]] Status RemoveFile(const std::string& path);

// The directory part of path: everything before the last separator, "/" for
// a file in the root, "." when there is no separator.
std::string Dirname(std::string_view path);

// A cross-process lock: a file created exclusively that holds the owner's
// process id, removed when the LockFile is destroyed. A lock file is stale,
// and is taken over, when its holder process is gone, when it names no
// holder and is older than a minute, or when it is older than ten minutes.
class [[nodiscard]] LockFile {
 public:
  struct Timing {
    int attempts = 50;
    std::chrono::milliseconds retryDelay{100};
  };

  // The lock, or nothing when it is still held after every attempt. Fails
  // when the lock file cannot be created for another reason ("open <path>:
  // ...").
  [[nodiscard]] static Result<std::optional<LockFile>> Acquire(const std::string& path, Timing timing);

  LockFile(LockFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  LockFile& operator=(LockFile&&) = delete;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

 private:
  explicit LockFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The process id a lock file's content names: trimmed, cut at the first line
// end, parsed as decimal. Anything else, or a value that is not positive, is
// 0 (no holder).
int64_t LockFileHolder(std::string_view content);

}  // namespace tq
