// Keeps SSO switched on in the streaming service's config.json and restarts
// the service to apply a change, only while nobody streams, with a bounded
// back-off counted in heartbeats. Runs on the run loop after the start-up
// delivery and after every successful heartbeat; never fails either.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/tqservice/session_event.h"

namespace tq::agent {

class TQServiceSSOReconciler {
 public:
  struct Hooks {
    // Unset: nothing is reconciled.
    std::function<Result<bool>()> ensureSSOEnabled;
    std::function<Result<bool>()> ensureServerDir;
    // Whether the streaming server process runs; unset counts as busy.
    std::function<Result<bool>()> streamingServerActive;
    // Unset: every restart fails.
    std::function<Status(const Context&)> restartTQService;
    // Whether the streaming service has its vmid file (it is installed and
    // took part in SSO delivery).
    std::function<bool()> vmidDelivered;
    // A managed installation of the streaming service is under way.
    std::function<bool()> installInFlight;
    // The current session as the session lock guards it.
    std::function<std::optional<tqservice::SessionEvent>()> currentSession;
  };

  TQServiceSSOReconciler(Hooks hooks, log::Logger logger);

  // Not safe for concurrent use: the run loop is its only caller.
  void reconcileTQServiceSSO(const Context& ctx);
  void markTQServiceConfigChanged(const std::string& reason);
  // Why a restart must wait, empty when the VM is idle.
  std::string streamSessionBusy() const;

  bool pendingRestart() const { return pendingSSORestart_; }
  int restartFailures() const { return ssoRestartFailures_; }
  int skipBeats() const { return ssoRestartSkipBeats_; }
  bool gaveUp() const { return ssoRestartGaveUp_; }

 private:
  void attemptRestart(const Context& ctx);

  Hooks hooks_;
  log::Logger logger_;

  std::string lastSSOEnableNote_;
  std::string lastServerDirNote_;
  std::string lastSSORestartNote_;
  std::string lastSSODeferNote_;
  bool pendingSSORestart_ = false;
  int ssoRestartFailures_ = 0;
  int ssoRestartSkipBeats_ = 0;
  bool ssoRestartGaveUp_ = false;
};

}  // namespace tq::agent
