/*
 * Fills a FileStamp from stat, following symlinks; any stat failure yields no stamp.
 */
#include <sys/stat.h>

#include "internal/base/file_stamp.h"

namespace tq {

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Whole seconds times 1e9 plus nanoseconds, so 5 s and 7 ns give 5000000007.
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace tq
