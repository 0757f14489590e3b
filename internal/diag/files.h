// The file operations diagnostics needs beyond internal/base: directory
// listings and wildcard patterns, modification times, tail reads, the work
// file of a bundle and the spool that holds artifacts until packing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace tq::diag {

// The last element of a path.
std::string baseName(std::string_view path);

// A wildcard source under dir: the locator recorded in the bundle manifest
// (dir and pattern joined with the host's separator), and the pattern for
// globPaths, in which dir's own wildcard characters match only themselves.
std::string patternLocator(const std::string& dir, const std::string& pattern);
std::string globPattern(const std::string& dir, const std::string& pattern);

struct SourceStat {
  bool regular = false;
  int64_t size = 0;
  SysTime modified{};
};
// stat(2) following links; a missing path unwraps to ErrNotExist.
[[nodiscard]] Result<SourceStat> statSource(const std::string& path);

// Every entry of dir as full paths, sorted.
[[nodiscard]] Result<std::vector<std::string>> listDir(const std::string& dir);
// Paths matching a pattern of '*', '?' and '[...]' per path segment, sorted;
// no match is an empty list.
[[nodiscard]] Result<std::vector<std::string>> globPaths(const std::string& pattern);

// A file opened for reading from an offset.
class SourceReader {
 public:
  virtual ~SourceReader() = default;
  virtual Result<size_t> read(char* buf, size_t cap) = 0;
};
[[nodiscard]] Result<std::unique_ptr<SourceReader>> openSource(const std::string& path, int64_t offset);

// Artifact bytes between collection and packing. Backed by an unlinked temp
// file when a directory is given (so a bundle never sits in memory whole),
// else by memory.
class Spool {
 public:
  virtual ~Spool() = default;
  [[nodiscard]] virtual Status writeAt(uint64_t offset, std::string_view data) = 0;
  [[nodiscard]] virtual Result<size_t> readAt(uint64_t offset, char* buf, size_t cap) = 0;
};
std::shared_ptr<Spool> newMemorySpool();
[[nodiscard]] Result<std::shared_ptr<Spool>> newFileSpool(const std::string& dir);

// The bundle's work file: created exclusively (0600) and written in order.
class WorkFile {
 public:
  virtual ~WorkFile() = default;
  virtual const std::string& path() const = 0;
  [[nodiscard]] virtual Status write(std::string_view data) = 0;
  [[nodiscard]] virtual Status sync() = 0;
  [[nodiscard]] virtual Result<int64_t> size() = 0;
  [[nodiscard]] virtual Status close() = 0;
};
// `<dir>/<prefix><random><suffix>`.
[[nodiscard]] Result<std::unique_ptr<WorkFile>> createWorkFile(const std::string& dir, const std::string& prefix,
                                                               const std::string& suffix);

[[nodiscard]] Status setMode(const std::string& path, uint32_t mode);
// rename(2), replacing a file of the same name.
[[nodiscard]] Status renameFile(const std::string& from, const std::string& to);

// For clean-up steps whose failure changes nothing for the caller.
inline void bestEffort(const Status&) {}

// The system's directory for temporary files.
std::string tempDir();

}  // namespace tq::diag
