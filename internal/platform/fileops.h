// File operations of the versioned layout, one implementation per OS.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tq::platform::fileops {

// Whether the path can be examined (stat); the error is the system's.
[[nodiscard]] Status examine(const std::string& path);
// Delete a file; a missing file is no error.
[[nodiscard]] Status removeFile(const std::string& path);
// Open src, create/truncate dst (bits 0750), copy, flush dst to stable
// storage, close it.
[[nodiscard]] Status copyFileSync(const std::string& src, const std::string& dst);
// Rename tmp over dst, replacing it.
[[nodiscard]] Status replaceFile(const std::string& tmp, const std::string& dst);
// Errors of replaceFile that a later attempt may not see (file busy).
bool isReplaceBusy(const Error& err);
long currentPid();

}  // namespace tq::platform::fileops
