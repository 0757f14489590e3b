/*
 * Implements the same StagingFile and SourceFile interface as staging_file_linux.cpp over Win32
 * handles, which are kept in the int field with -1 as the closed value. Create ignores the mode,
 * Write and Read move at most 1 GiB per call, Sync maps to FlushFileBuffers and SyncDir does
 * nothing. Errors carry the same step words as on Linux.
 */
#include <windows.h>

#include <utility>

#include "internal/base/win32.h"
#include "internal/updater/staging_file.h"

namespace tq::updater {

namespace {

// The handle travels in the int the header keeps (handles fit in 32 bits).
HANDLE H(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
int Fd(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

// fd is reset to -1 even when it was already closed, so a moved-from or closed object never
// releases a handle twice.
void CloseFd(int& fd) {
  if (fd >= 0) CloseHandle(H(fd));
  fd = -1;
}

}  // namespace

// Windows has no permission bits: the file inherits its directory's access
// list, which the data directory's own hardening sets.
Result<StagingFile> StagingFile::Create(const std::string& path, FileMode) {
  // CREATE_ALWAYS truncates an existing file, and FILE_SHARE_READ lets readers open it during the
  // write while keeping out other writers.
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::FromCode(GetLastError(), "open", path));
  return StagingFile(path, Fd(h));
}

StagingFile::StagingFile(StagingFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
StagingFile& StagingFile::operator=(StagingFile&& o) noexcept {
  if (this != &o) {
    CloseFd(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
StagingFile::~StagingFile() { CloseFd(fd_); }

Status StagingFile::Write(std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a DWORD count, so a view larger than 1 GiB goes out in chunks of 1u << 30
    // bytes, and the loop advances by the count actually written.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(H(fd_), data.data(), chunk, &n, nullptr))
      return Fail(win32::FromCode(GetLastError(), "write", path_));
    data.remove_prefix(n);
  }
  return Ok();
}

Status StagingFile::Sync() {
  if (!FlushFileBuffers(H(fd_))) return Fail(win32::FromCode(GetLastError(), "sync", path_));
  return Ok();
}

// As on Linux, the handle is detached before closing, so the destructor cannot close it again.
Status StagingFile::Close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && !CloseHandle(H(fd))) return Fail(win32::FromCode(GetLastError(), "close", path_));
  return Ok();
}

Result<SourceFile> SourceFile::Open(const std::string& path) {
  // FILE_SHARE_DELETE lets the file be renamed or deleted while it is open for reading.
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::FromCode(GetLastError(), "open", path));
  return SourceFile(path, Fd(h));
}
SourceFile::SourceFile(SourceFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
SourceFile& SourceFile::operator=(SourceFile&& o) noexcept {
  if (this != &o) {
    CloseFd(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
SourceFile::~SourceFile() { CloseFd(fd_); }
Result<size_t> SourceFile::Read(char* buf, size_t cap) {
  DWORD n = 0;
  // The request is capped at 1 GiB to fit the DWORD count, and a count of 0 means end of file, as
  // on Linux.
  DWORD want = static_cast<DWORD>(std::min<size_t>(cap, 1u << 30));
  if (!::ReadFile(H(fd_), buf, want, &n, nullptr)) return Fail(win32::FromCode(GetLastError(), "read", path_));
  return static_cast<size_t>(n);
}

// NTFS journals directory entries itself; there is nothing to flush.
void SyncDir(const std::string&) {}

}  // namespace tq::updater
