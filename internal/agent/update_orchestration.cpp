/*
 * Runs the agent's managed self-update. Broker policy maps become a ManagedUpdatePolicy, held
 * under mu_ and persisted in the credentials. An agent offer is accepted only when it matches the
 * stored credentials and the guard service and its program exist. One update task then runs at a
 * time on a detached thread: it stages through the updater, records the staged release in the
 * state store and the offer's identity in the command store, and starts the guard service within a
 * time limit. drainReport reads the outcome from the state's LastReport, and reportSent removes it
 * once it matches what was sent.
 */
#include "internal/agent/update_orchestration.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"

namespace tq::agent {

namespace {

// A missing key or a non-string value yields an empty string, which the allowed-value checks below
// reject, so the default stays.
std::string textField(const JsonMap& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// applied is set even for null or non-object input, so nullopt yields an applied
// disabled/stable/0/0 policy. An unknown mode or channel keeps its default.
ManagedUpdatePolicy updatePolicyFromMap(const std::optional<JsonMap>& m) {
  ManagedUpdatePolicy p;
  p.applied = true;
  if (!m || !m->is_object()) return p;
  std::string mode = textField(*m, "update_mode");
  if (mode == "manual" || mode == "managed" || mode == "disabled") p.updateMode = mode;
  std::string ch = textField(*m, "channel");
  if (ch == "beta" || ch == "canary" || ch == "stable") p.updateChannel = ch;
  // The window start is clamped to 0..1440 (e.g. 5000 becomes 1440, -5 becomes 0). The duration is
  // only floored at 0.
  p.maintenanceWindowStartUTC = std::clamp<int64_t>(intField(*m, "maintenance_window_start_utc").value_or(0), 0, 1440);
  p.maintenanceWindowDurationMin = std::max<int64_t>(intField(*m, "maintenance_window_duration_min").value_or(0), 0);
  return p;
}

// A quoted path returns the text between the first two quotes, e.g. "/opt/a b/guard" --x gives
// /opt/a b/guard. An unterminated quote gives "". Otherwise the text up to the first space is
// returned.
std::string guardExePathFromImagePath(std::string_view imagePath) {
  std::string_view s = TrimSpace(imagePath);
  if (s.empty()) return "";
  if (s[0] == '"') {
    size_t end = s.find('"', 1);
    return end == std::string_view::npos ? "" : std::string(s.substr(1, end - 1));
  }
  return std::string(s.substr(0, s.find(' ')));
}

ManagedUpdates::ManagedUpdates(ManagedUpdatesOptions o) : o_(std::move(o)) {}

// o_.now lets tests fix the time; otherwise the system clock is cast to SysTime's precision.
SysTime ManagedUpdates::now() const {
  if (o_.now) return o_.now();
  return std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now());
}

ManagedUpdatePolicy ManagedUpdates::policy() const {
  std::lock_guard lk(mu_);
  return policy_;
}

// This sets the policy without comparing or persisting it, so restoring from credentials causes no
// save.
void ManagedUpdates::restorePolicy(const JsonMap& m, const std::string& agentID) {
  auto p = updatePolicyFromMap(m);
  {
    std::lock_guard lk(mu_);
    policy_ = p;
  }
  o_.logger.Info("restored persisted agent update policy", "agent_id", agentID, "update_mode", p.updateMode, "channel",
                 p.updateChannel);
}

// nullopt means the broker sent no policy, so the current one stays. Identical values that are
// already applied return before logging and saving, so a repeated policy is saved once.
void ManagedUpdates::applyPolicy(const std::optional<JsonMap>& m) {
  if (!m) return;
  auto p = updatePolicyFromMap(m);
  {
    std::lock_guard lk(mu_);
    if (policy_.applied && policy_.sameValues(p)) return;
    policy_ = p;
  }
  o_.logger.Info("agent update policy changed", "update_mode", p.updateMode, "channel", p.updateChannel,
                 "maintenance_window_start_utc", p.maintenanceWindowStartUTC, "maintenance_window_duration_min",
                 p.maintenanceWindowDurationMin);
  if (!o_.credentials) return;
  auto creds = o_.credentials->Load();
  if (!creds) {
    o_.logger.Warn("persisting agent update policy: load credentials failed");
    return;
  }
  // The normalised four fields are persisted, not the raw broker map.
  JsonMap map = JsonMap::object();
  map["update_mode"] = p.updateMode;
  map["channel"] = p.updateChannel;
  map["maintenance_window_start_utc"] = p.maintenanceWindowStartUTC;
  map["maintenance_window_duration_min"] = p.maintenanceWindowDurationMin;
  creds->AgentUpdatePolicy = map;
  // A failed save is only logged; the in-memory policy is already updated.
  if (auto st = o_.credentials->SaveIfCurrent(*creds); !st) {
    o_.logger.Warn("persisting agent update policy: save credentials failed", "error", st.error());
  }
}

// Returns false without a credential store or when loading fails. Both the agent id and the update
// instance id must match.
bool ManagedUpdates::offerMatches(const broker::AvailableUpdate& offer) {
  if (!o_.credentials) return false;
  auto creds = o_.credentials->Load();
  return creds && offer.agent_id == creds->AgentID && offer.update_instance_id == creds->UpdateInstanceID;
}

// Requires a platform, a service controller and the agent's binary on disk.
bool ManagedUpdates::managedUpdateSupported(const Context& ctx) {
  if (!o_.plat || !o_.services || !Exists(o_.plat->BinaryPath())) return false;
  // The guard must be registered and the program its service runs present.
  auto image = o_.services->ImagePath(ctx, kGuardService);
  if (!image) return false;
  std::string exe = guardExePathFromImagePath(*image);
  return !exe.empty() && Exists(exe);
}

// The gates run in this order: the offer is present; an offer carrying an agent_id matches the
// credentials (one without an id passes); the host is supported; an updater exists and the policy
// is applied and not disabled. Only then is the in-flight flag claimed, so a second offer during a
// task is skipped.
void ManagedUpdates::handleAvailableUpdate(const Context& ctx, const std::optional<broker::AvailableUpdate>& offer) {
  if (!offer) return;
  if (!offer->agent_id.empty() && !offerMatches(*offer)) return;
  if (!managedUpdateSupported(ctx)) {
    o_.logger.Debug("available update offered but managed update is not supported/ready on this host; ignoring",
                    "version", offer->version, "os", "linux");
    return;
  }
  auto p = policy();
  if (!o_.updater || !p.applied || p.updateMode == "disabled") return;
  if (!claimUpdateInflight()) {
    o_.logger.Debug("update check already in flight; skipping duplicate", "version", offer->version);
    return;
  }
  // The task owns what it uses; the heartbeat does not wait for it.
  std::thread([self = shared_from_this(), ctx, o = *offer, p] { self->runUpdateTask(ctx, o, p); }).detach();
}

// Runs on the detached thread, or directly in tests. p is the policy as it was when the task was
// dispatched.
void ManagedUpdates::runUpdateTask(const Context& ctx, const broker::AvailableUpdate& offer,
                                   const ManagedUpdatePolicy& p) {
  // The guard releases the in-flight flag on every return path, which also wakes waitIdle.
  struct InflightRelease {
    ManagedUpdates* m;
    ~InflightRelease() { m->releaseUpdateInflight(); }
  } releaseOnExit{this};
  updater::UpdatePolicy gate{p.updateMode, p.updateChannel, p.maintenanceWindowStartUTC,
                             p.maintenanceWindowDurationMin};
  // The updater applies the mode, channel and window gate and stages the release.
  // ErrNoApplicableUpdate is a normal outcome and records no failure.
  auto staged = o_.updater->Check(ctx, offer, now(), gate);
  if (!staged) {
    if (Is(staged.error(), updater::ErrNoApplicableUpdate)) {
      o_.logger.Debug("no applicable update after check", "offered_version", offer.version, "current", o_.version);
    } else {
      o_.logger.Error("staging update failed", "offered_version", offer.version, "release_id", offer.release_id,
                      "error", staged.error());
      // Any other error becomes a failed LastReport, which drainReport later sends to the broker.
      recordUpdateFailure(offer, staged.error());
    }
    return;
  }
  // The match is checked again after the check. On a mismatch the task returns before anything is
  // recorded or started.
  if (!offer.agent_id.empty()) {
    if (!offerMatches(offer)) return;
    // The offer's identity goes into the command store, so drainReport can recover the request id
    // when the guard's report has none.
    auto st = o_.command.Update([&](updater::State& s) {
      s.StagedInstanceID = offer.update_instance_id;
      s.StagedAgentID = offer.agent_id;
      s.StagedRequestID = offer.request_id;
      s.StagedVersion = offer.version;
      return Ok();
    });
    if (!st) {
      o_.logger.Error("persist update command", "error", st.error());
      return;
    }
  }
  // The staged release is recorded before the launch; if recording fails, the guard is not
  // started.
  if (auto st = recordStagedUpdate(*staged); !st) {
    o_.logger.Error("recording staged update failed; not launching guard", "version", staged->Version, "error",
                    st.error());
    return;
  }
  // pendingUpdate_ holds the version last launched. The same version is not relaunched until a
  // launch failure, a busy guard or a drained report for it clears the claim.
  if (!claimUpdatePending(staged->Version)) {
    o_.logger.Debug("update guard already launched for this version; skipping relaunch", "version", staged->Version);
    return;
  }
  o_.logger.Info("update staged; launching guard to apply", "version", staged->Version, "from", staged->FromVersion,
                 "path", staged->Path);
  // The launch and the state query share a deadline of guardLaunchLimit (10 s by default) derived
  // from ctx.
  auto [lctx, cancel] = WithTimeout(ctx, o_.guardLaunchLimit);
  auto started = startGuardService(lctx);
  if (!started) {
    o_.logger.Error("launching update guard failed", "version", staged->Version, "error", started.error());
    clearUpdatePending(staged->Version);
    return;
  }
  if (!*started) {
    // A guard still finishing its last run (a rollback restarts this agent
    // before the guard exits) would never see this request: ask again at the
    // next offer instead of counting it as launched.
    o_.logger.Info("update guard busy; launching at the next offer", "version", staged->Version);
    clearUpdatePending(staged->Version);
    return;
  }
  // A queued start shows as the unit's state within moments; a failure of
  // the guard itself is its own report in update.json.
  if (auto q = o_.services->Query(lctx, kGuardService)) {
    o_.logger.Info("update guard started", "version", staged->Version, "state", platform::scmStateName(q->state),
                   "last_exit_status", q->win32ExitCode);
  }
}

// CurrentVersion and PreviousVersion are both set to the release's FromVersion. The staged fields
// hold what the updater produced.
Status ManagedUpdates::recordStagedUpdate(const updater::StagedUpdate& s) {
  return o_.state.Update([&](updater::State& st) {
    st.LastCheckedAt = now();
    st.CurrentVersion = s.FromVersion;
    st.PreviousVersion = s.FromVersion;
    st.StagedVersion = s.Version;
    st.StagedPath = s.Path;
    st.StagedSHA256 = s.SHA256;
    st.StagedSize = s.Size;
    st.StagedReleaseID = s.ReleaseID;
    st.StagedRequestID = s.RequestID;
    return Ok();
  });
}

// The report carries product "agent", this agent's version as from, the offered version as target,
// status failed, a health gate marked not passed and the error text. The same time t is used for
// the check and the report.
void ManagedUpdates::recordUpdateFailure(const broker::AvailableUpdate& offer, const Error& err) {
  auto t = now();
  auto st = o_.state.Update([&](updater::State& s) {
    s.LastCheckedAt = t;
    s.LastReport =
        updater::Report{offer.request_id, "agent", o_.version, offer.version, "failed", false, err.message(), t};
    return Ok();
  });
  if (!st) o_.logger.Warn("recording update failure report failed", "error", st.error());
}

// The service manager's answer may hang: the work runs in its own task and
// the caller gives up at the end of ctx.
Result<bool> ManagedUpdates::startGuardService(const Context& ctx) {
  const std::string name(kGuardService);
  using Slot = Channel<std::shared_ptr<const Result<bool>>>;
  // The channel has capacity one and the worker uses TrySend, so the worker finishes even after
  // the caller has given up and nobody receives.
  auto slot = std::make_shared<Slot>(1);
  auto services = o_.services;
  std::thread([slot, services, name, ctx] {
    auto run = [&]() -> Result<bool> {
      auto q = services->Query(ctx, name);
      if (!q) return Fail(Wrap(q.error(), fmt::format("opening guard service {}", name)));
      // A guard that is running or start-pending yields false and no start is issued.
      if (q->is(platform::ServiceState::Running) || q->is(platform::ServiceState::StartPending)) return false;
      // Hand the job over without waiting for the whole guard run (which
      // stops this agent); the caller looks at the unit's state afterwards.
      if (auto st = services->Start(ctx, name); !st) {
        return Fail(Wrap(st.error(), fmt::format("starting guard service {}", name)));
      }
      return true;
    };
    (void)slot->TrySend(std::make_shared<const Result<bool>>(run()));
  }).detach();
  // Recv fails when ctx ends first. The error is wrapped and the worker's later result is dropped.
  auto got = slot->Recv(ctx);
  if (!got) return Fail(Wrap(got.error(), fmt::format("starting guard service {}", name)));
  return **got;
}

// Returns the pending LastReport without clearing it. Only reportSent clears it, so an
// unacknowledged report is returned again.
std::optional<broker::UpdateReport> ManagedUpdates::drainReport() {
  auto st = o_.state.Load();
  if (!st) {
    o_.logger.Warn("loading update state for report drain failed", "error", st.error());
    return std::nullopt;
  }
  if (!st->LastReport) return std::nullopt;
  const updater::Report& r = *st->LastReport;
  std::string requestID = r.RequestID;
  std::optional<enrollment::Credentials> creds;
  if (o_.credentials) {
    if (auto c = o_.credentials->Load()) creds = *c;
  }
  // The fallback request id comes from the command store only when the staged agent id, instance
  // id and version all match the credentials and the report.
  if (requestID.empty()) {
    auto cmd = o_.command.Load();
    if (cmd && creds && cmd->StagedAgentID == creds->AgentID && cmd->StagedInstanceID == creds->UpdateInstanceID &&
        cmd->StagedVersion == r.TargetVersion) {
      requestID = cmd->StagedRequestID;
    }
  }
  // A report for a version frees the pending claim, so that version can be launched again later.
  if (!r.TargetVersion.empty()) clearUpdatePending(r.TargetVersion);
  broker::UpdateReport out;
  // If the credentials cannot be loaded, the instance id is empty.
  out.update_instance_id = creds ? creds->UpdateInstanceID : "";
  out.request_id = requestID;
  out.product = r.Product;
  out.from_version = r.FromVersion;
  out.target_version = r.TargetVersion;
  out.status = r.Status;
  out.health_gate_passed = r.HealthGatePassed;
  out.error = r.Error;
  return out;
}

// Clears the report only when the request ids match (or the stored one is empty) and the target
// version and status match. A sent "applied" leaves a stored "failed" in place.
void ManagedUpdates::reportSent(const broker::UpdateReport& sent) {
  auto st = o_.state.Update([&](updater::State& s) {
    if (s.LastReport && (s.LastReport->RequestID == sent.request_id || s.LastReport->RequestID.empty()) &&
        s.LastReport->TargetVersion == sent.target_version && s.LastReport->Status == sent.status) {
      s.LastReport.reset();
    }
    return Ok();
  });
  if (!st) o_.logger.Warn("clearing sent update report failed; may resend", "error", st.error());
}

// An empty component means the agent. A streaming component gets a failed report. compReported_
// keeps the last "version|failed|reason" per component, so a repeat of the same version is skipped
// and a new version queues another report.
void ManagedUpdates::handleComponentUpdates(const Context& ctx, const std::vector<broker::AvailableUpdate>& offers,
                                            const std::string&, const std::string&) {
  for (const auto& offer : offers) {
    std::string component = offer.component.empty() ? "agent" : offer.component;
    if (component == "agent") {
      handleAvailableUpdate(ctx, offer);
    } else if (component == "streaming-server" || component == "streaming-service") {
      const std::string reason = "not_supported_windows";
      std::string content = offer.version + "|failed|" + reason;
      {
        std::lock_guard lk(mu_);
        if (compReported_[component] == content) continue;
        compReported_[component] = content;
        broker::UpdateReport r;
        r.product = component;
        r.component = component;
        r.target_version = offer.version;
        r.status = "failed";
        r.error = reason;
        pendingCompReports_.push_back(r);
      }
      o_.logger.Info("streaming update rejected on this OS", "component", component, "version", offer.version, "reason",
                     reason);
    } else {
      o_.logger.Warn("ignoring available update for unknown component", "component", component, "version",
                     offer.version);
    }
  }
}

// Returns a copy; the caller sends it, then passes the number sent to removeSentCompReports.
std::vector<broker::UpdateReport> ManagedUpdates::snapshotCompReports() {
  std::lock_guard lk(mu_);
  return pendingCompReports_;
}

// Removes the first n, the oldest reports; an n at or beyond the size clears all. Reports queued
// after the snapshot stay.
void ManagedUpdates::removeSentCompReports(size_t n) {
  std::lock_guard lk(mu_);
  if (n >= pendingCompReports_.size()) {
    pendingCompReports_.clear();
  } else {
    pendingCompReports_.erase(pendingCompReports_.begin(), pendingCompReports_.begin() + static_cast<long>(n));
  }
}

// The test and the set happen under mu_, so only one caller gets true until the flag is released.
bool ManagedUpdates::claimUpdateInflight() {
  std::lock_guard lk(mu_);
  if (inflightUpdate_) return false;
  inflightUpdate_ = true;
  return true;
}

void ManagedUpdates::releaseUpdateInflight() {
  {
    std::lock_guard lk(mu_);
    inflightUpdate_ = false;
  }
  // Waiters are notified after the lock is released.
  idle_.notify_all();
}

// Returns true once no task is in flight, or false when limit passes first.
bool ManagedUpdates::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, limit, [&] { return !inflightUpdate_; });
}

// Returns false when v is already the claimed version.
bool ManagedUpdates::claimUpdatePending(const std::string& v) {
  std::lock_guard lk(mu_);
  if (pendingUpdate_ == v) return false;
  pendingUpdate_ = v;
  return true;
}

// Clears only a matching claim, so clearing an older version does not drop a newer one.
void ManagedUpdates::clearUpdatePending(const std::string& v) {
  std::lock_guard lk(mu_);
  if (pendingUpdate_ == v) pendingUpdate_.clear();
}

}  // namespace tq::agent
