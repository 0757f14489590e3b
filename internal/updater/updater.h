// The update check: whether to take an offered release, and if so download
// it, prove it is the maker's own (signed descriptor, SHA-256, size) and
// place it in the versions store without touching the running binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/broker/client.h"
#include "internal/broker/types.h"
#include "internal/updater/state_store.h"
#include "internal/updater/version.h"

namespace tq::updater {

inline const Error ErrNoApplicableUpdate = Error::Sentinel("updater: no applicable update");

struct StagedUpdate {
  std::string RequestID;
  std::string ReleaseID;
  std::string Version;
  std::string Path;
  std::string FromVersion;
  std::string SHA256;  // lower-case hex
  int64_t Size = 0;
};

// Where releases come from (the broker client in practice).
class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  [[nodiscard]] virtual Result<broker::ReleaseDownload> DownloadRelease(const Context& ctx,
                                                                        std::string_view releaseID) = 0;
};
std::shared_ptr<ReleaseSource> BrokerReleaseSource(std::shared_ptr<broker::Client> client);

// Limits of the binary download, apart from the 15 s of API calls.
struct DownloadLimits {
  // No byte for this long ends the download.
  std::chrono::nanoseconds stall = std::chrono::seconds(30);
  // The whole download: base + announced size at minRate, at most max.
  std::chrono::nanoseconds base = std::chrono::seconds(60);
  int64_t minRateBytesPerSec = 32 * 1024;
  std::chrono::nanoseconds max = std::chrono::minutes(15);

  std::chrono::nanoseconds overall(int64_t size) const;
};

struct UpdaterOptions {
  std::string versionsDir;  // <data>/versions
  std::string binaryName;   // tq-agent
  std::shared_ptr<ReleaseSource> client;
  StateStore state = NewStateStore("");
  std::string currentVersion;
  log::Logger logger = log::Default();
  DownloadLimits limits;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions opts);
  // A declined offer returns ErrNoApplicableUpdate; a fault any other error.
  [[nodiscard]] Result<StagedUpdate> Check(const Context& ctx, const std::optional<broker::AvailableUpdate>& offer,
                                           SysTime now, const UpdatePolicy& policy);

 private:
  std::optional<StagedUpdate> reuseStaged(const broker::AvailableUpdate& offer);
  Result<StagedUpdate> downloadVerifyStage(const Context& ctx, const broker::AvailableUpdate& offer);

  UpdaterOptions o_;
};

// SHA-256 (lower-case hex) and size of a file read once, in blocks.
struct FileDigest {
  std::string sha256;
  int64_t size = 0;
};
[[nodiscard]] Result<FileDigest> DigestFile(const std::string& path);

// Case-insensitive equality of two hex digests.
bool sameDigest(std::string_view a, std::string_view b);

}  // namespace tq::updater
