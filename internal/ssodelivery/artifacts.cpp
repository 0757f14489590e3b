/*
 * Delivers SSO artifacts, the vmid file and the JWKS cache, after enrollment and after each
 * heartbeat. The deliverer refreshes JWKS on a 30-minute period. AfterHeartbeat remembers the last
 * vmid it delivered so a repeated id skips both the persist callback and the file write. A change
 * of the broker's kid forces a JWKS refresh.
 */
#include "internal/ssodelivery/artifacts.h"

#include <chrono>

#include "internal/base/text.h"

namespace tq::ssodelivery {

namespace {
constexpr std::chrono::minutes kJWKSRefreshEvery{30};
}  // namespace

ArtifactDelivery::ArtifactDelivery(std::shared_ptr<JWKSFetcher> fetcher, log::Logger logger, PersistVMID persist)
    : logger_(std::move(logger)),
      persist_(std::move(persist)),
      deliverer_(NewDeliverer(std::move(fetcher), kJWKSRefreshEvery, logger_)) {}

// Enrollment always forces a JWKS fetch by passing true.
void ArtifactDelivery::AfterEnroll(const Context& ctx, const std::string& vmID) {
  auto wrote = WriteVMID(vmID);
  if (!wrote) {
    logger_.Warn("SSO S2a: writing vmid file failed (heartbeat will retry)", "error", wrote.error());
  } else if (*wrote) {
    logger_.Info("SSO S2a: wrote vmid file", "path", VMIDFilePath(), "vm_id", vmID);
  }
  if (auto st = deliverer_->EnsureJWKS(ctx, true); !st) {
    logger_.Warn("SSO S2a: fetching JWKS cache failed (heartbeat will retry)", "error", st.error());
  }
}

void ArtifactDelivery::AfterHeartbeat(const Context& ctx, const std::string& rawVMID, const std::string& kid) {
  // The vmid file holds the trimmed id; credentials.json must hold the same.
  const std::string vmID(TrimSpace(rawVMID));
  // An empty id or the one already delivered skips both persisting and writing.
  if (!vmID.empty() && vmID != lastDeliveredVMID_) {
    // Persisting comes before the write and happens even when the write then fails, so a retry on
    // a later heartbeat calls persist again.
    if (persist_) persist_(vmID);
    auto wrote = WriteVMID(vmID);
    if (!wrote) {
      logger_.Warn("SSO S2a: writing vmid file failed", "error", wrote.error());
    } else {
      // Remembered only after a successful write, so a failure is retried on the next heartbeat.
      lastDeliveredVMID_ = vmID;
      if (*wrote) logger_.Info("SSO S2a: vmid delivered to VM", "path", VMIDFilePath(), "vm_id", vmID);
    }
  }
  // KidChanged decides whether this refresh is forced. Failures below are logged at debug level
  // because every heartbeat tries again.
  bool forced = deliverer_->KidChanged(kid);
  if (auto st = deliverer_->EnsureJWKS(ctx, forced); !st) {
    logger_.Debug("SSO S2a: JWKS refresh skipped/failed", "forced", forced, "error", st.error());
  } else if (forced) {
    logger_.Info("SSO S2a: forced JWKS refresh on signing-key rotation", "broker_kid", kid);
  }
}

}  // namespace tq::ssodelivery
