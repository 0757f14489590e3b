// Managed self-update as the agent runs it: the broker's update policy, one
// update check at a time in its own task, the staged release recorded for the
// guard, the guard started through the service manager, and the outcome the
// guard leaves in update.json reported until the broker has it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/ports/update_orchestration.h"
#include "internal/platform/platform.h"
#include "internal/platform/service_control.h"
#include "internal/updater/state_store.h"
#include "internal/updater/updater.h"

namespace tq::agent {

struct ManagedUpdatePolicy {
  bool applied = false;
  std::string updateMode = "disabled";
  std::string updateChannel = "stable";
  int64_t maintenanceWindowStartUTC = 0;
  int64_t maintenanceWindowDurationMin = 0;

  bool sameValues(const ManagedUpdatePolicy& o) const {
    return updateMode == o.updateMode && updateChannel == o.updateChannel &&
           maintenanceWindowStartUTC == o.maintenanceWindowStartUTC &&
           maintenanceWindowDurationMin == o.maintenanceWindowDurationMin;
  }
};
ManagedUpdatePolicy updatePolicyFromMap(const std::optional<JsonMap>& m);

// image path -> executable path (quoted or up to the first space).
std::string guardExePathFromImagePath(std::string_view imagePath);

inline constexpr std::string_view kGuardService = "tq-agent-update";

struct ManagedUpdatesOptions {
  std::shared_ptr<const platform::Platform> plat;  // null: managed update not possible
  std::shared_ptr<platform::ServiceControl> services;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<updater::Updater> updater;  // null: no checks
  updater::StateStore state = updater::NewStateStore("");
  updater::StateStore command = updater::NewCommandStore("");
  std::string version;
  log::Logger logger = log::Default();
  std::function<SysTime()> now;  // default: the system clock
  std::chrono::nanoseconds guardLaunchLimit = std::chrono::seconds(10);
};

class ManagedUpdates final : public UpdateOrchestration, public std::enable_shared_from_this<ManagedUpdates> {
 public:
  explicit ManagedUpdates(ManagedUpdatesOptions o);

  std::optional<broker::UpdateReport> drainReport() override;
  void reportSent(const broker::UpdateReport& report) override;
  void applyPolicy(const std::optional<JsonMap>& policy) override;
  void restorePolicy(const JsonMap& policy, const std::string& agentID) override;
  void handleAvailableUpdate(const Context& ctx, const std::optional<broker::AvailableUpdate>& offer) override;
  void handleComponentUpdates(const Context& ctx, const std::vector<broker::AvailableUpdate>& offers,
                              const std::string& ssVersion, const std::string& tqVersion) override;

  // The update task, run to its end (tests call it directly).
  void runUpdateTask(const Context& ctx, const broker::AvailableUpdate& offer, const ManagedUpdatePolicy& policy);
  ManagedUpdatePolicy policy() const;
  // Waits until no check runs (tests and shutdown).
  bool waitIdle(std::chrono::milliseconds limit);

  std::vector<broker::UpdateReport> snapshotCompReports() override;
  void removeSentCompReports(size_t n) override;

 private:
  bool offerMatches(const broker::AvailableUpdate& offer);
  bool managedUpdateSupported(const Context& ctx);
  Status recordStagedUpdate(const updater::StagedUpdate& s);
  void recordUpdateFailure(const broker::AvailableUpdate& offer, const Error& err);
  // true: start issued; false: the guard is already active.
  Result<bool> startGuardService(const Context& ctx);
  bool claimUpdateInflight();
  void releaseUpdateInflight();
  bool claimUpdatePending(const std::string& v);
  void clearUpdatePending(const std::string& v);
  SysTime now() const;

  ManagedUpdatesOptions o_;
  mutable std::mutex mu_;  // the results lock's share of these fields
  std::condition_variable idle_;
  ManagedUpdatePolicy policy_;
  bool inflightUpdate_ = false;
  std::string pendingUpdate_;
  std::map<std::string, std::string> compReported_;
  std::vector<broker::UpdateReport> pendingCompReports_;
};

}  // namespace tq::agent
