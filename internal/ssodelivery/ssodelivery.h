// SSO artifacts for the streaming service: the VM id file and an offline
// cache of the broker's key set, both in the streaming service's directory.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"

namespace tq::ssodelivery {

// Source of the key-set document (the broker client).
class JWKSFetcher {
 public:
  virtual ~JWKSFetcher() = default;
  [[nodiscard]] virtual Result<std::string> FetchJWKS(const Context& ctx) = 0;
};

std::string VMIDFilePath();
std::string JWKSFilePath();

// Writes the VM id file when its content differs; true when it was written.
// An empty id never erases an existing file.
[[nodiscard]] Result<bool> WriteVMID(std::string_view vmid);

// Primary kid of a key-set document: the kid of keys[0], or "".
std::string primaryKid(std::string_view document);

// Durable replace through a temp file in the same directory.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view data, FileMode perm);

// Restricts the key-set file: owned by root when we run as root, writable by
// the owner only, readable by everyone (the streaming service reads it).
[[nodiscard]] Status secureSSOArtifact(const std::string& path);

// Key-set cache manager. Not safe for concurrent use: the agent calls it from
// its run loop only, and enroll uses an instance of its own.
class Deliverer {
 public:
  using Clock = std::chrono::steady_clock;

  // A period below 60 s selects 30 minutes; no logger selects the default.
  Deliverer(std::shared_ptr<JWKSFetcher> fetcher, std::chrono::nanoseconds refreshEvery,
            std::optional<log::Logger> logger = std::nullopt);

  // Refreshes the cache when stale, or always when forced.
  [[nodiscard]] Status EnsureJWKS(const Context& ctx, bool force);
  // Non-empty and different from the kid last written.
  bool KidChanged(std::string_view kid) const;

  std::chrono::nanoseconds refreshEvery() const { return refreshEvery_; }
  // Tests replace the clock.
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  bool cacheFresh() const;

  std::shared_ptr<JWKSFetcher> fetcher_;
  std::chrono::nanoseconds refreshEvery_;
  log::Logger logger_;
  std::string lastKid_;
  std::optional<Clock::time_point> lastRefreshed_;
  std::function<Clock::time_point()> now_;
};

std::unique_ptr<Deliverer> NewDeliverer(std::shared_ptr<JWKSFetcher> fetcher, std::chrono::nanoseconds refreshEvery,
                                        std::optional<log::Logger> logger = std::nullopt);

}  // namespace tq::ssodelivery
