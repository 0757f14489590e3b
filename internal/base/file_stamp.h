// Telling whether a file changed without reading it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tq {

// One version of a file: a rename over it changes the inode, a write in place
// the change time. Equal stamps mean the content read before is still there.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of what is at path (symlinks followed); nothing when it cannot be
// looked at, which callers treat as "changed".
std::optional<FileStamp> StampOf(const std::string& path);

// A value derived from a file, worked out again only when the file changed.
// Take the stamp before reading, so a change during the read shows as a
// different stamp next time instead of hiding behind the old one.
template <typename T>
class StampedValue {
 public:
  // File times are coarse (a few ms): a file changed in the last moments can
  // change again under the same stamp, so its value is not kept until then.
  static constexpr std::chrono::seconds kSettle{2};

  // The value kept for `stamp`, if it is the one stored last.
  const T* Find(const std::optional<FileStamp>& stamp) const {
    return stamp && value_ && stamp_ == *stamp ? &*value_ : nullptr;
  }
  void Store(const std::optional<FileStamp>& stamp, T value,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const int64_t settleNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kSettle).count();
    if (!stamp || nowNs - std::max(stamp->modifiedNs, stamp->changedNs) < settleNs) return Forget();
    stamp_ = *stamp;
    value_ = std::move(value);
  }
  void Forget() { value_.reset(); }

 private:
  FileStamp stamp_;
  std::optional<T> value_;
};

}  // namespace tq
