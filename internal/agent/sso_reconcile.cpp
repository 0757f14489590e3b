/*
 * Works one heartbeat per call. Each call makes sure SSO is on and server_dir is sound through the
 * hooks, and records any change as a pending restart. It attempts that restart only when no
 * session is connected and the server process is not running. A failed restart sets a count of
 * skipped calls that doubles each time, and the fifth failure stops attempts until
 * markTQServiceConfigChanged resets the counters. The last...Note_ strings let each distinct error
 * or defer reason log only once.
 */
#include "internal/agent/sso_reconcile.h"

#include <chrono>

#include <fmt/format.h>

namespace tq::agent {

namespace {
// Deadline given to each restart call.
constexpr auto kRestartBudget = std::chrono::seconds(30);
// The fifth failure in a row ends the attempts until the config drifts.
constexpr int kRestartAttempts = 5;
}  // namespace

TQServiceSSOReconciler::TQServiceSSOReconciler(Hooks hooks, log::Logger logger)
    : hooks_(std::move(hooks)), logger_(std::move(logger)) {}

// Resets the back-off and the give-up flag, so the next idle call attempts a restart.
void TQServiceSSOReconciler::markTQServiceConfigChanged(const std::string& reason) {
  pendingSSORestart_ = true;
  ssoRestartFailures_ = 0;
  ssoRestartSkipBeats_ = 0;
  ssoRestartGaveUp_ = false;
  logger_.Info("tq-service config: " + reason + "; restarting tq-service to apply");
}

// Checks the reported session first, then the process probe; an unset or failing probe counts as
// busy, so the restart waits.
std::string TQServiceSSOReconciler::streamSessionBusy() const {
  if (hooks_.currentSession) {
    auto s = hooks_.currentSession();
    if (s && s->connected) return "active streaming session reported by tq-service";
  }
  if (!hooks_.streamingServerActive) return "streaming-server probe not wired";
  auto running = hooks_.streamingServerActive();
  if (!running) return fmt::format("streaming-server probe failed: {}", running.error().message());
  if (*running) return "streaming-server process is running";
  return "";
}

void TQServiceSSOReconciler::reconcileTQServiceSSO(const Context& ctx) {
  if (!hooks_.ensureSSOEnabled) return;
  // An unset vmid or install hook does not block; a set one blocks while it reports no vmid or an
  // install under way.
  if (hooks_.vmidDelivered && !hooks_.vmidDelivered()) return;
  if (hooks_.installInFlight && hooks_.installInFlight()) return;

  auto changed = hooks_.ensureSSOEnabled();
  // Empty on success, so the recovered line logs only after a failure.
  std::string note = changed ? std::string() : changed.error().message();
  if (note != lastSSOEnableNote_) {
    if (!changed) {
      logger_.Warn("SSO: enabling sso in tq-service config failed", "error", changed.error());
    } else {
      logger_.Info("SSO: tq-service config reconcile recovered");
    }
    lastSSOEnableNote_ = note;
  }
  // A failed check leaves the pending restart and the server_dir repair untouched.
  if (!changed) return;
  if (*changed) markTQServiceConfigChanged("enabled sso in tq-service config");

  if (hooks_.ensureServerDir) {
    auto repaired = hooks_.ensureServerDir();
    if (!repaired) {
      if (repaired.error().message() != lastServerDirNote_) {
        logger_.Warn("streaming: repairing config.json.server_dir failed", "error", repaired.error());
        lastServerDirNote_ = repaired.error().message();
      }
    } else {
      lastServerDirNote_.clear();
      if (*repaired) markTQServiceConfigChanged("repaired a dangling config.json.server_dir");
    }
  }

  if (!pendingSSORestart_ || ssoRestartGaveUp_) return;
  // Each call during back-off uses up one skipped beat.
  if (ssoRestartSkipBeats_ > 0) {
    --ssoRestartSkipBeats_;
    return;
  }
  if (auto reason = streamSessionBusy(); !reason.empty()) {
    if (reason != lastSSODeferNote_) {
      logger_.Info("SSO: deferring tq-service restart until the VM is idle", "reason", reason);
      lastSSODeferNote_ = reason;
    }
    return;
  }
  // Cleared so a later deferral logs its reason again.
  lastSSODeferNote_.clear();
  attemptRestart(ctx);
}

void TQServiceSSOReconciler::attemptRestart(const Context& ctx) {
  // With no restart hook, the same back-off runs against this fixed failure.
  Status st = Fail("service control is not available");
  if (hooks_.restartTQService) {
    auto [rctx, cancel] = WithTimeout(ctx, kRestartBudget);
    st = hooks_.restartTQService(rctx);
  }
  if (st) {
    pendingSSORestart_ = false;
    ssoRestartFailures_ = 0;
    ssoRestartSkipBeats_ = 0;
    lastSSORestartNote_.clear();
    logger_.Info("SSO: tq-service restarted with sso enabled");
    return;
  }
  // Failure n+1 skips 2^n later calls: a first failure at call 1 skips call 2, then attempts at 3,
  // 6, 11 and 20 follow gaps of 2, 4 and 8 skipped calls, and the fifth failure, at 20, gives up.
  const int n = ssoRestartFailures_;
  ssoRestartFailures_ = n + 1;
  ssoRestartSkipBeats_ = 1 << n;
  if (ssoRestartFailures_ < kRestartAttempts) {
    // Repeated failures with the same text warn only once.
    if (st.error().message() != lastSSORestartNote_) {
      logger_.Warn("SSO: tq-service restart after enabling sso failed; will retry with backoff", "attempt",
                   ssoRestartFailures_, "retry_after_beats", ssoRestartSkipBeats_, "error", st.error());
      lastSSORestartNote_ = st.error().message();
    }
    return;
  }
  ssoRestartGaveUp_ = true;
  logger_.Error("SSO: tq-service restart keeps failing; giving up until the config drifts again", "attempts",
                ssoRestartFailures_, "error", st.error());
}

}  // namespace tq::agent
