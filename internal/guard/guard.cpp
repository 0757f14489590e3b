/*
 * Carries out one guarded update attempt. Run checks the staged command against the enrolled
 * identity and the staged file against its recorded size and SHA-256, then passes an Attempt to
 * runStaged. runStaged enforces the counters that persist across runs, requires a previous version
 * on disk, and switches through transitionTo (stop, repoint, restart). It then holds the new agent
 * to awaitHealthy. A failure after the swap goes to rollback, one before it to
 * recordPreSwapFailure, and each outcome ends up as LastReport in d_.state.
 */
#include "internal/guard/guard.h"

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/updater/updater.h"

namespace tq::guard {

namespace {

// A rollback that starts after the run was cancelled (the guard service was
// stopped mid-gate) still needs time to stop, repoint and restart.
constexpr std::chrono::minutes kRollbackBudget{3};

// Report timestamps, cut down to SysTime's resolution.
SysTime nowUTC() { return std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now()); }

}  // namespace

// The state as it was loaded when Run started, plus the target, current, release and previous
// versions taken from it. The logger gains version fields once the artifact is verified.
struct Guard::Attempt {
  updater::State st;
  std::string target, from, releaseID, previous;
  log::Logger log;
};

Guard::Guard(Deps deps) : d_(std::move(deps)), log_(d_.logger) {}

Status Guard::Run(const Context& parent) {
  // The whole run, health gate included, is bounded by kRunBudget.
  auto [ctx, cancel] = WithTimeout(parent, kRunBudget);
  auto st = d_.state.Load();
  if (!st) return Fail(Wrap(st.error(), "guard: loading update state"));
  // An empty staged version or path means no update is pending, and that counts as success.
  if (st->StagedVersion.empty() || st->StagedPath.empty()) {
    log_.Info("guard: nothing staged, exiting");
    return Ok();
  }
  auto cmd = d_.command.Load();
  if (!cmd) return Fail(Wrap(cmd.error(), "guard command identity"));
  // Refused outright, without writing any report: there is no identity or digest to check against.
  // StagedSize must also be positive.
  if (cmd->StagedAgentID.empty() || cmd->StagedInstanceID.empty() || cmd->StagedRequestID.empty() ||
      st->StagedSHA256.empty() || st->StagedSize <= 0) {
    return Fail("guard: staged command lacks safe executor identity; native recovery required");
  }
  // Without a credentials function the check fails as if credentials did not load. The command's
  // version must also match the one staged in update.json.
  auto id = d_.credentials ? d_.credentials() : Result<Identity>(Fail("no credentials"));
  if (!id || id->agentID != cmd->StagedAgentID || id->updateInstanceID != cmd->StagedInstanceID ||
      cmd->StagedVersion != st->StagedVersion) {
    return Fail("guard: agent enrollment changed; refusing stale command");
  }
  Attempt a{*st, st->StagedVersion, st->CurrentVersion, st->StagedReleaseID, st->PreviousVersion, log_};

  // The file is hashed before anything is stopped. A changed or truncated artifact is reported as
  // failed, the agent is left running, and no counter changes.
  auto d = updater::DigestFile(st->StagedPath);
  if (!d || d->size != st->StagedSize || d->sha256 != st->StagedSHA256) {
    const std::string text = "staged artifact verification failed before switch";
    recordReport(a, "failed", text, "guard: failed to record failed report");
    return Fail("guard: " + text);
  }
  // Version fields are attached only after verification, so the failure above is logged without
  // them.
  a.log = log_.With("target_version", a.target, "from_version", a.from, "release_id", a.releaseID);
  return runStaged(ctx, a);
}

Status Guard::runStaged(const Context& ctx, Attempt& a) {
  // Counters from earlier runs block the attempt. Within this file they are reset only when an
  // update is applied.
  if (a.st.ConsecutiveRollbacks >= kRollbackThreshold) {
    a.log.Error("guard: rollback threshold reached, refusing to apply (needs manual intervention)",
                "consecutive_rollbacks", a.st.ConsecutiveRollbacks, "threshold", kRollbackThreshold);
    recordReport(a, "needs_manual",
                 fmt::format("rollback threshold {} reached; auto-update halted pending manual intervention",
                             kRollbackThreshold),
                 "guard: failed to record needs_manual report");
    return Fail("guard: rollback threshold reached, auto-update halted");
  }
  if (a.st.ConsecutiveFailures >= kPreSwapFailureThreshold) {
    a.log.Error("guard: pre-swap failure threshold reached, refusing to apply (needs manual intervention)",
                "consecutive_failures", a.st.ConsecutiveFailures, "threshold", kPreSwapFailureThreshold);
    // The needs_manual report is written once per target. A later run for the same target finds it
    // already in LastReport and leaves it as it is.
    bool already =
        a.st.LastReport && a.st.LastReport->TargetVersion == a.target && a.st.LastReport->Status == "needs_manual";
    if (!already) {
      recordReport(a, "needs_manual",
                   fmt::format("pre-swap failure threshold {} reached; auto-update halted pending manual intervention",
                               kPreSwapFailureThreshold),
                   "guard: failed to record needs_manual report");
    }
    return Fail("guard: pre-swap failure threshold reached, auto-update halted");
  }
  a.log.Info("guard: applying staged update");

  // Without a version to fall back to, a failed gate would leave a binary
  // that does not work in current/ and nothing to return to: refuse before
  // the agent is touched.
  std::string prevBinary = d_.plat->VersionsDir() + "/" + a.previous + "/" + d_.plat->VersionedBinaryName();
  // A previous version equal to the target would roll back onto the same binary, so it counts as
  // having no rollback target.
  if (a.previous.empty() || a.previous == a.target || !Exists(prevBinary)) {
    Error e(a.previous.empty() ? std::string("no rollback target: no previous version recorded")
                               : fmt::format("no rollback target: {} is not in the versions store", prevBinary));
    a.log.Error("guard: transition to staged version failed before swap; system untouched", "error", e);
    return recordPreSwapFailure(a, e);
  }

  bool switched = false;
  std::optional<Error> err;
  // Identity is checked again right before switching, because registration or enrollment may have
  // changed since Run. A failure here counts as a pre-swap failure.
  if (auto ig = identityGuard(); !ig) {
    err = ig.error();
  } else {
    std::tie(switched, err) = transitionTo(ctx, a.target);
  }
  // switched becomes true only after current/ points at the target. So only a failed restart after
  // the repoint needs a rollback; an earlier error leaves the old version in place.
  if (err && switched) {
    a.log.Error("guard: transition swapped current but agent did not come up; rolling back", "error", *err);
    return rollback(ctx, a, fmt::format("transition after swap failed: {}", err->message()));
  }
  if (err) {
    a.log.Error("guard: transition to staged version failed before swap; system untouched", "error", *err);
    return recordPreSwapFailure(a, *err);
  }
  if (auto h = awaitHealthy(ctx, d_, a.target, a.log); !h) {
    a.log.Warn("guard: health-gate failed, rolling back", "error", h.error());
    return rollback(ctx, a, fmt::format("health-gate failed: {}", h.error().message()));
  }
  a.log.Info("guard: update applied and health-gate passed");
  // Success clears both counters and the staged fields, so the next Run finds nothing staged.
  // PreviousVersion keeps its old value when no current version was recorded.
  auto up = d_.state.Update([&](updater::State& s) {
    s.LastApplied = a.target;
    s.CurrentVersion = a.target;
    if (!a.from.empty()) s.PreviousVersion = a.from;
    s.ConsecutiveRollbacks = 0;
    s.ConsecutiveFailures = 0;
    s.StagedVersion.clear();
    s.StagedPath.clear();
    s.StagedReleaseID.clear();
    s.LastReport = updater::Report{a.st.StagedRequestID, "agent", a.from, a.target, "applied", true, "", nowUTC()};
    return Ok();
  });
  // A failed state write is only logged; the update is applied either way.
  if (!up) a.log.Warn("guard: failed to record applied report", "error", up.error());
  return Ok();
}

// Example: after two earlier failures the counter becomes 3, equal to kPreSwapFailureThreshold, so
// the report is needs_manual and the next runStaged refuses. If the counter cannot be saved, count
// is 0 and the report is failed.
Status Guard::recordPreSwapFailure(Attempt& a, const Error& err) {
  int64_t count = 0;
  auto up = d_.state.Update([&](updater::State& s) {
    count = ++s.ConsecutiveFailures;
    return Ok();
  });
  if (!up) {
    a.log.Warn("guard: failed to persist pre-swap failure counter", "error", up.error());
    count = 0;
  }
  std::string text = fmt::format("transition to {} failed before swap: {}", a.target, err.message());
  if (count >= kPreSwapFailureThreshold) {
    recordReport(a, "needs_manual",
                 fmt::format("{}; pre-swap failure threshold {} reached, auto-update halted pending manual "
                             "intervention",
                             text, kPreSwapFailureThreshold),
                 "guard: failed to record failed report");
  } else {
    recordReport(a, "failed", text, "guard: failed to record failed report");
  }
  return Fail(Wrap(err, "guard: transition failed before swap"));
}

// Reads the command store and credentials again at the time of the call. A missing
// registrationPending function counts as not pending.
Status Guard::identityGuard() {
  if (d_.registrationPending && d_.registrationPending())
    return Fail("guard: registration pending; refusing stale command");
  auto cmd = d_.command.Load();
  if (!cmd) return Fail(cmd.error());
  auto id = d_.credentials ? d_.credentials() : Result<Identity>(Fail("no credentials"));
  if (!id || cmd->StagedAgentID.empty() || cmd->StagedInstanceID.empty() || cmd->StagedAgentID != id->agentID ||
      cmd->StagedInstanceID != id->updateInstanceID) {
    return Fail("guard: enrollment changed before switch; refusing stale command");
  }
  return Ok();
}

// Stops the agent service and polls every kStopPoll until it reports Stopped, within
// d_.stopBudget. budget reports a stop timeout only when the budget context ended and the parent
// did not; otherwise it returns the error unchanged.
Status Guard::stopAndWait(const Context& parent) {
  const std::string name(platform::kAgentServiceName);
  auto [ctx, cancel] = WithTimeout(parent, d_.stopBudget);
  auto budget = [&](const Error& e) -> Status {
    if (parent.Done() || !ctx.Done()) return Fail(e);
    return Fail(Wrap(*ctx.Err(), "service stop did not complete in budget"));
  };
  auto q = d_.services->Query(ctx, name);
  if (q && q->is(platform::ServiceState::Stopped)) return Ok();
  if (!q && !Is(q.error(), platform::ErrServiceNotInstalled) && ctx.Done()) return budget(q.error());
  // A service that is not installed is an error rather than counting as stopped.
  if (!q && Is(q.error(), platform::ErrServiceNotInstalled)) {
    return Fail(Wrap(q.error(), fmt::format("opening service {}", name)));
  }
  if (auto st = d_.services->Stop(ctx, name); !st) {
    if (ctx.Done()) return budget(st.error());
    return Fail(Wrap(st.error(), fmt::format("sending stop to service {}", name)));
  }
  for (;;) {
    auto s = d_.services->Query(ctx, name);
    if (!s) {
      if (ctx.Done()) return budget(s.error());
      return Fail(Wrap(s.error(), fmt::format("querying service {} status", name)));
    }
    if (s->is(platform::ServiceState::Stopped)) return Ok();
    if (auto w = SleepFor(ctx, kStopPoll); !w) return budget(w.error());
  }
}

// Returns true only once RepointCurrent has succeeded. A repoint failure restarts the old binary
// and returns false, naming both errors if that restart also fails. A start failure after the
// repoint returns true with the error, which makes the caller roll back.
std::pair<bool, std::optional<Error>> Guard::transitionTo(const Context& ctx, const std::string& version) {
  if (auto st = stopAndWait(ctx); !st) return {false, Wrap(st.error(), "stopping service before swap")};
  log_.Info("guard: service stopped for swap (linux)");
  if (auto rp = d_.plat->RepointCurrent(version); !rp) {
    log_.Error("guard: repoint failed after stop; restarting old binary to recover", "version", version, "error",
               rp.error());
    if (auto rs = d_.plat->RestartSelf(ctx); !rs) {
      log_.Error("guard: failed to restart old binary after repoint failure", "error", rs.error());
      return {false, Error(fmt::format("repoint failed ({}) and recovery restart failed ({})", rp.error().message(),
                                       rs.error().message()))};
    }
    return {false, Wrap(rp.error(), fmt::format("repoint to {} failed (recovered on old binary)", version))};
  }
  log_.Info("guard: current swapped (linux, service stopped)", "version", version);
  if (auto rs = d_.plat->RestartSelf(ctx); !rs) return {true, Wrap(rs.error(), "starting service after swap")};
  return {true, std::nullopt};
}

Status Guard::rollback(const Context& runCtx, Attempt& a, const std::string& reason) {
  if (a.previous.empty()) {
    a.log.Error("guard: rollback requested but no previous version recorded; manual intervention required", "reason",
                reason);
    recordReport(a, "needs_manual", "rollback impossible: no previous version recorded; " + reason,
                 "guard: failed to record needs_manual report");
    return Fail(fmt::format("guard: rollback impossible (no previous version): {}", reason));
  }
  a.log.Warn("guard: rolling back to previous version", "previous_version", a.previous, "reason", reason);
  // A stopped guard still rolls back, on a budget of its own.
  auto [fresh, cancelFresh] = WithTimeout(Context::Background(), kRollbackBudget);
  // When the run context has already ended, the rollback uses fresh instead of failing at once.
  const Context& ctx = runCtx.Done() ? fresh : runCtx;
  std::optional<Error> err;
  bool switched = false;
  if (auto ig = identityGuard(); !ig) {
    err = ig.error();
  } else {
    std::tie(switched, err) = transitionTo(ctx, a.previous);
  }
  bool restartFailed = false;
  // A rollback that never swapped leaves current/ on the target. It is reported as needs_manual
  // and does not raise ConsecutiveRollbacks.
  if (err && !switched) {
    a.log.Error("guard: transition to previous version failed before swap during rollback", "previous_version",
                a.previous, "error", *err);
    recordReport(a, "needs_manual",
                 fmt::format("rollback transition to {} failed before swap: {}; original: {}", a.previous,
                             err->message(), reason),
                 "guard: failed to record needs_manual report");
    return Fail(Wrap(*err, "guard: rollback transition failed before swap"));
  }
  // The swap back succeeded but the restart did not. It still counts as a rollback, but the report
  // becomes needs_manual.
  if (err) {
    a.log.Error("guard: restart after rollback failed — running version may not match current; needs manual", "error",
                *err);
    restartFailed = true;
  }
  // The snapshot value plus one is a fallback in case the state write fails. Example: one earlier
  // rollback gives count 2, which reaches kRollbackThreshold, so the status is needs_manual.
  int64_t count = a.st.ConsecutiveRollbacks + 1;
  std::string status;
  auto up = d_.state.Update([&](updater::State& s) {
    count = ++s.ConsecutiveRollbacks;
    status = (restartFailed || count >= kRollbackThreshold) ? "needs_manual" : "rolled_back";
    // CurrentVersion and PreviousVersion are left as they are; only LastApplied and the staged
    // fields are cleared.
    s.LastApplied.clear();
    s.StagedVersion.clear();
    s.StagedPath.clear();
    s.StagedReleaseID.clear();
    s.LastReport = updater::Report{a.st.StagedRequestID, "agent", a.from, a.target, status, false, reason, nowUTC()};
    return Ok();
  });
  if (!up) {
    a.log.Warn("guard: failed to persist rollback state", "error", up.error());
    // The status is derived from the fallback count, so the log below still matches it.
    status = (restartFailed || count >= kRollbackThreshold) ? "needs_manual" : "rolled_back";
  }
  if (status == "needs_manual") {
    a.log.Error("guard: rollback ended in needs_manual (threshold reached or restart failed); halting auto-update",
                "consecutive_rollbacks", count, "threshold", kRollbackThreshold, "restart_failed", restartFailed);
  }
  // Each completed rollback returns an error, because the update was not applied.
  return Fail(fmt::format("guard: rolled back to {}: {}", a.previous, reason));
}

// Replaces LastReport only; counters and staged fields stay as they are. applied is the only
// status marked successful. A failed write is logged with failureLog and otherwise ignored.
void Guard::recordReport(Attempt& a, const std::string& status, const std::string& error, const char* failureLog) {
  updater::Report r{a.st.StagedRequestID, "agent", a.from, a.target, status, status == "applied", error, nowUTC()};
  auto up = d_.state.Update([&](updater::State& s) {
    s.LastReport = r;
    return Ok();
  });
  if (!up) a.log.Warn(failureLog, "error", up.error());
}

}  // namespace tq::guard
