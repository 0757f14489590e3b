/*
 * Replaces or restores the current binary by copying a version's binary to a temp file beside it,
 * then renaming that over current, so current is always a whole file. Each operation first checks
 * its source with examine, makes the directory, stages the copy with fsync, then renames. Any
 * failure after staging begins removes the temp file. repointCurrent retries the rename while busy
 * through replaceWithRetry. recoverCurrentIfMissing acts only when current does not exist, and
 * renames once.
 */
#include "internal/platform/layout.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/platform/fileops.h"

namespace tq::platform {
namespace {

std::string versionBinary(const LayoutPaths& p, std::string_view version) {
  return fmt::format("{}/{}/{}", p.versionsDir, version, p.binaryName);
}

// A run killed while copying leaves its temp file beside current; the next
// repoint or start-up check clears them, so nothing half-written stays.
void removeStaleTemps(const LayoutPaths& p) {
  const std::filesystem::path cur(p.current);
  // Temp names are <current>.tmp-<pid> and <current>.recover-<pid>; any such file is removed,
  // whatever pid it carries.
  const std::string tmpPrefix = cur.filename().string() + ".tmp-";
  const std::string recoverPrefix = cur.filename().string() + ".recover-";
  // A listing error ends the sweep quietly, and removal failures are ignored.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(cur.parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(tmpPrefix) || name.starts_with(recoverPrefix)) (void)fileops::removeFile(it->path().string());
  }
}

}  // namespace

Status replaceWithRetry(const std::function<Status()>& replace, const std::function<bool(const Error&)>& busy,
                        const std::function<void(std::chrono::milliseconds)>& sleep) {
  constexpr int kAttempts = 6;
  std::chrono::milliseconds delay{50};
  // With 6 attempts there are at most 5 sleeps, of 50, 100, 150, 200 and 250 ms, 750 ms in total;
  // the 400 ms cap is not reached at this count.
  for (int attempt = 1;; ++attempt) {
    Status st = replace();
    // Returns on success, on an error that busy rejects, or with the last attempt's error.
    if (st || !busy(st.error()) || attempt == kAttempts) return st;
    sleep(delay);
    if (delay < std::chrono::milliseconds{400}) delay += std::chrono::milliseconds{50};
  }
}

Status repointCurrent(const LayoutPaths& p, std::string_view version) {
  std::string target = versionBinary(p, version);
  if (auto st = fileops::examine(target); !st)
    return Fail(Wrap(st.error(), fmt::format("repoint: target binary {} not found", target)));
  std::string dir = Dirname(p.current);
  if (auto st = MkdirAll(dir, 0750); !st) return Fail(Wrap(st.error(), fmt::format("repoint: ensuring {}", dir)));
  // Cleared before staging, so leftovers from killed runs do not pile up.
  removeStaleTemps(p);
  // The temp file sits in current's own directory, named by pid, which is the pattern
  // removeStaleTemps matches.
  std::string tmp = fmt::format("{}.tmp-{}", p.current, fileops::currentPid());
  if (auto st = fileops::copyFileSync(target, tmp); !st) {
    (void)fileops::removeFile(tmp);
    return Fail(Wrap(st.error(), fmt::format("repoint: staging new binary into {}", tmp)));
  }
  // A real sleep is passed in here; replaceWithRetry takes it as a parameter so tests can supply
  // their own.
  auto st = replaceWithRetry([&] { return fileops::replaceFile(tmp, p.current); }, fileops::isReplaceBusy,
                             [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  if (!st) {
    (void)fileops::removeFile(tmp);
    return Fail(Wrap(st.error(), fmt::format("repoint: atomic replace {} -> {}", tmp, p.current)));
  }
  return Ok();
}

Result<bool> recoverCurrentIfMissing(const LayoutPaths& p, std::string_view fallbackVersion) {
  removeStaleTemps(p);
  // An existing current returns false. Any examine error other than not-existing is reported
  // rather than treated as missing.
  if (auto st = fileops::examine(p.current); st)
    return false;
  else if (!Is(st.error(), ErrNotExist))
    return Fail(Wrap(st.error(), fmt::format("recover: stat current {}", p.current)));
  // Checked only once current is known to be missing, so an empty fallback is fine while current
  // exists.
  if (fallbackVersion.empty())
    return Fail(fmt::format("recover: current {} missing and no fallback version known", p.current));
  std::string fallback = versionBinary(p, fallbackVersion);
  if (auto st = fileops::examine(fallback); !st)
    return Fail(Wrap(st.error(), fmt::format("recover: fallback binary {} not found", fallback)));
  std::string dir = Dirname(p.current);
  if (auto st = MkdirAll(dir, 0750); !st) return Fail(Wrap(st.error(), fmt::format("recover: ensuring {}", dir)));
  std::string tmp = fmt::format("{}.recover-{}", p.current, fileops::currentPid());
  if (auto st = fileops::copyFileSync(fallback, tmp); !st) {
    (void)fileops::removeFile(tmp);
    return Fail(Wrap(st.error(), fmt::format("recover: staging {}", tmp)));
  }
  // Unlike repointCurrent, a busy error here is not retried.
  if (auto st = fileops::replaceFile(tmp, p.current); !st) {
    (void)fileops::removeFile(tmp);
    return Fail(Wrap(st.error(), fmt::format("recover: placing current {}", p.current)));
  }
  // true tells the caller that current was restored.
  return true;
}

}  // namespace tq::platform
