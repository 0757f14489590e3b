// Durable file writes with exact permission bits, and small file helpers.
// Errors read like Go's os package ("open /x: permission denied") and
// unwrap to ErrNotExist / ErrExist / ErrPermission.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tq {

// Replaces path durably: a temp file "<name>.tmp-<random>" in the same
// directory is written, flushed, given exactly `perm` (umask ignored),
// renamed over path, and the directory is flushed. On failure the temp file
// is removed and path is left as it was.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm);

// Rewrites path in place (create or truncate), flushes it and sets exactly
// `perm`.
[[nodiscard]] Status WriteFileInPlace(const std::string& path, std::string_view data, mode_t perm);

// The whole content of path.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Creates path and missing parents; directories it creates get exactly
// `perm`. An existing directory is fine; an existing non-directory fails.
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t perm);

// Whether anything exists at path (symlinks followed).
bool Exists(const std::string& path);

}  // namespace tq
