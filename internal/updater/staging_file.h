// A file written in pieces and made durable before it is put in place: the
// staged release binary and the installed base binary. Errors read like the
// system's ("open <path>: ...", "write <path>: ...").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fs.h"

namespace tq::updater {

class StagingFile {
 public:
  // Creates (or truncates) path for writing with exactly `perm`.
  [[nodiscard]] static Result<StagingFile> Create(const std::string& path, FileMode perm);

  StagingFile(StagingFile&&) noexcept;
  StagingFile& operator=(StagingFile&&) noexcept;
  ~StagingFile();

  [[nodiscard]] Status Write(std::string_view data);
  // Flushes the content to stable storage.
  [[nodiscard]] Status Sync();
  [[nodiscard]] Status Close();

 private:
  StagingFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Opens a file for reading in pieces.
class SourceFile {
 public:
  [[nodiscard]] static Result<SourceFile> Open(const std::string& path);
  SourceFile(SourceFile&&) noexcept;
  SourceFile& operator=(SourceFile&&) noexcept;
  ~SourceFile();
  // 0 at the end.
  [[nodiscard]] Result<size_t> Read(char* buf, size_t cap);

 private:
  SourceFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Best effort: flushes the directory entry changes of `dir`.
void SyncDir(const std::string& dir);

}  // namespace tq::updater
