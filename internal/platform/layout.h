// The versioned binary layout: versions/<v>/<binary> per release and
// current/<binary>, a full copy replaced in one rename. Portable algorithm;
// the file operations it needs come from the OS file (fileops.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tq::platform {

struct LayoutPaths {
  std::string current;      // <data>/current/<binary>
  std::string versionsDir;  // <data>/versions
  std::string binaryName;   // file name inside a version directory
};

// The replace-existing move with its retry schedule: up to 6 attempts,
// sleeping 50, 100, 150, 200, 250 ms between them, retrying only errors that
// `busy` accepts (a file still held by an exiting process).
[[nodiscard]] Status replaceWithRetry(const std::function<Status()>& replace,
                                      const std::function<bool(const Error&)>& busy,
                                      const std::function<void(std::chrono::milliseconds)>& sleep);

[[nodiscard]] Status repointCurrent(const LayoutPaths& paths, std::string_view version);
[[nodiscard]] Result<bool> recoverCurrentIfMissing(const LayoutPaths& paths, std::string_view fallbackVersion);

}  // namespace tq::platform
