/*
 * Runs one session stop at a time under stopMu_. executeStop waits up to kSlotWait for the slot,
 * refuses an expired command, resolves the target and refuses a target that started or reconnected
 * after the broker's reference time. It then calls the verified stop under a deadline that covers
 * the whole procedure. An OwnedByOtherClient outcome gets one retry with a re-resolved owner, and
 * a stop that is still unverified may escalate by killing the display's Xorg and then watching for
 * the service to reap the session. handleStopSession and stopByTimer both run through executeStop,
 * and a verified stop clears the session, its timers and the identity.
 */
#include "internal/agent/stop_session.h"

#include <fmt/format.h>

#include "internal/base/gostyle.h"

namespace tq::agent {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;
using tqservice::StopOutcome;
using tqservice::StopReason;

namespace {
// The service's own stop with its fallback and one retry fit in it.
constexpr nanoseconds kDefaultNormal = 20s;
// Shorter when escalation may follow: the desktop kill gets the rest.
constexpr nanoseconds kDefaultEscalating = 10s;
// Time the desktop server gets to end cleanly before it is killed.
constexpr nanoseconds kDefaultGrace = 2s;
// The service's watchdog reaps a session whose desktop died within this.
constexpr nanoseconds kDefaultObserve = 15s;
// Polling step while another stop holds the slot.
constexpr nanoseconds kSlotRetry = 50ms;
// Resolution, the retry's re-resolution and the logs on top of the stop budget.
constexpr nanoseconds kProcedureSlack = 2s;
// A timer's stop also waits for the slot; it must not outlive a stuck stop.
constexpr nanoseconds kTimerSlack = 5s;
// A timer's budget when no stop budget is configured: default stop plus slack.
constexpr nanoseconds kTimerDefault = 25s;
// Clock skew allowed beside a measured broker clock offset.
constexpr nanoseconds kMeasuredSlack = 5s;
// Without a measured offset the two clocks may be minutes apart.
constexpr nanoseconds kUnmeasuredSlack = 120s;

StopOutcome outcome(tqservice::StopReason reason, std::string evidence) {
  StopOutcome o;
  o.Reason = reason;
  o.Evidence = std::move(evidence);
  return o;
}

// The fields are passed in the order of StopRequest's aggregate members: session id, client id,
// username, session type.
tqservice::StopRequest requestFor(const StopTarget& t) {
  return tqservice::StopRequest{t.sessionID, t.clientID, t.username, t.sessionType};
}

// The owner counts as observed only when the username came from /proc, an event or persisted
// state; any other source leaves it unobserved.
bool ownerObservedFor(const StopTarget& t) {
  return t.userSource == DetailSource::Proc || t.userSource == DetailSource::Event ||
         t.userSource == DetailSource::Persist;
}
}  // namespace

// Replaces each field that is zero or negative with its default. For example, normal 0 becomes 20
// s, while normal 3 s stays as given.
StopBudgets StopBudgets::withDefaults() const {
  StopBudgets b = *this;
  if (b.normal <= 0s) b.normal = kDefaultNormal;
  if (b.escalating <= 0s) b.escalating = kDefaultEscalating;
  if (b.grace <= 0s) b.grace = kDefaultGrace;
  if (b.observe <= 0s) b.observe = kDefaultObserve;
  return b;  // poll stays as given: the verified stop applies its own default
}

std::optional<std::string> staleTargetNote(const StopCommand& cmd, nanoseconds offset, bool measured,
                                           const StopTarget& target) {
  // The reference time is the later of the start and the last connect. For example, started 12:00
  // and connected 13:00 gives 13:00, labelled "was (re)connected".
  SysTime ref = target.startedAt;
  std::string label = "started";
  if (!IsZero(target.connectedAt) && (IsZero(ref) || target.connectedAt > ref)) {
    ref = target.connectedAt;
    label = "was (re)connected";
  }
  // With neither time known there is nothing to compare, so no note is returned.
  if (IsZero(ref)) return std::nullopt;

  const char* key = nullptr;
  SysTime brokerTime;
  std::string raw;
  // session_ended_at takes precedence over not_after. The first nonzero one becomes the broker
  // time, and if both are zero no note is returned.
  for (auto [k, t] : {std::pair{"session_ended_at", cmd.sessionEndedAt}, std::pair{"not_after", cmd.notAfter}}) {
    if (!IsZero(t)) {
      key = k;
      brokerTime = t;
      raw = FormatRFC3339(t);
      break;
    }
  }
  if (!key) return std::nullopt;
  // A measured offset allows 5 s of skew, an unmeasured one 120 s.
  nanoseconds slack = measured ? kMeasuredSlack : kUnmeasuredSlack;
  // Moves the broker time onto the local clock by subtracting the offset (broker minus local),
  // then widens it by the slack. For example, ended 11:59:50 with offset -10 s, measured, gives a
  // bound of 11:59:50 + 10 s + 5 s = 12:00:05, so a start at 12:00:00 passes.
  SysTime bound = brokerTime - std::chrono::duration_cast<SysTime::duration>(offset) +
                  std::chrono::duration_cast<SysTime::duration>(slack);
  // A reference equal to the bound still passes; only one strictly later is refused.
  if (ref <= bound) return std::nullopt;
  return fmt::format("local session {} {} at {}, more than {} after {}={} (broker clock offset {}, measured: {})",
                     target.sessionID, label, FormatRFC3339(ref), FormatDuration(slack), key, raw,
                     FormatDuration(offset), measured);
}

// A logger given in deps takes precedence; otherwise the default logger is used.
SessionStopper::SessionStopper(StopDeps deps) : d_(std::move(deps)), logger_(d_.logger ? *d_.logger : log::Default()) {}

// Polls try_lock every kSlotRetry instead of blocking, so that a finished context or the deadline
// can end the wait. On true the caller owns stopMu_ and must release it.
bool SessionStopper::acquireStopSlot(const Context& ctx, nanoseconds wait) {
  auto deadline = Context::Clock::now() + wait;
  for (;;) {
    if (stopMu_.try_lock()) return true;
    if (ctx.Done() || Context::Clock::now() >= deadline) return false;
    // A true result from WaitFor during the pause ends the wait in failure, just as a done context
    // does.
    if (ctx.WaitFor(kSlotRetry)) return false;
  }
}

void SessionStopper::handleStopSession(const Context& ctx, StopCommandResult& result, const std::string& commandID,
                                       const std::string& commandType, const StopPayload& payload) {
  const StopCommand cmd = StopCommand::decode(payload);
  // An unaddressed command is answered before the slot is touched, so it never waits and never
  // reaches the service.
  if (!cmd.addressed()) {
    logger_.Warn("stop_session command addresses neither a session nor a VM", "id", commandID, "type", commandType);
    result.status = "error";
    result.message = "schema: stop_session payload has neither session_id nor vm_scoped";
    result.result = nlohmann::ordered_json{{"stop_reason", "schema"}, {"stop_verified", false}};
    return;
  }
  const bool escalate = cmd.escalate;
  // escalate is copied from the command before this call only to be logged below.
  auto [out, target] = executeStop(ctx, cmd, "broker_command");
  result.result = nlohmann::ordered_json{{"stop_reason", toString(out.Reason)}, {"stop_verified", out.Stopped}};
  result.message = fmt::format("{}: {}", toString(out.Reason), out.Evidence);
  // When no target came back (busy slot, expiry), the logs carry empty ids.
  const std::string sessionID = target ? target->sessionID : "";
  const std::string_view idSource = target ? toString(target->idSource) : "";
  // status stays "success" only for a verified stop; every other outcome turns it into "error".
  if (out.Stopped) {
    logger_.Info("session stop verified", "command_id", commandID, "type", commandType, "tqs_session_id", sessionID,
                 "id_source", idSource, "evidence", out.Evidence);
    return;
  }
  result.status = "error";
  logger_.Error("session stop NOT verified", "command_id", commandID, "type", commandType, "tqs_session_id", sessionID,
                "id_source", idSource, "client_source", target ? toString(target->clientSource) : "", "reason",
                toString(out.Reason), "evidence", out.Evidence, "escalate_allowed", escalate);
}

std::pair<StopOutcome, std::optional<StopTarget>> SessionStopper::executeStop(const Context& ctx,
                                                                              const StopCommand& cmd,
                                                                              const std::string& trigger) {
  const bool escalate = cmd.escalate;
  // A busy slot is reported as Transport with no target.
  if (!acquireStopSlot(ctx, kSlotWait)) {
    return {outcome(StopReason::Transport, "another stop procedure for this VM is still running"), std::nullopt};
  }
  // adopt_lock takes over the mutex that acquireStopSlot already locked, and the guard releases it
  // on every return below.
  std::lock_guard slot(stopMu_, std::adopt_lock);

  SysTime now = std::chrono::system_clock::now();
  SysTime expiry = cmd.notAfter;
  // An unparsable not_after is only warned about. Because expiry stays zero, the expiry check is
  // skipped and so is not_after's part of the staleness check.
  if (cmd.notAfterText && !cmd.notAfterText->empty() && IsZero(expiry)) {
    logger_.Warn("stop: not_after is present but unparseable, the staleness guard is off", "not_after",
                 *cmd.notAfterText);
  }
  // Expiry is compared with the local clock, without the broker offset.
  if (!IsZero(expiry) && expiry < now) {
    return {outcome(StopReason::Expired,
                    fmt::format("command expired at {} (now {})", FormatRFC3339(expiry), FormatRFC3339(now))),
            std::nullopt};
  }

  ResolvedTarget r = resolveStopTarget(d_.sources, cmd, {}, logger_);
  // Even a refusal returns the resolved target so that the caller can log the ids it found.
  if (r.refusal != Refusal::None) return {unresolvedOutcome(r, cmd), r.target};
  StopTarget target = r.target;
  logger_.Info("stop: target resolved", "trigger", trigger, "tqs_session_id", target.sessionID, "id_source",
               toString(target.idSource), "client_source", toString(target.clientSource), "username", target.username,
               "display", target.display, "session_type", target.sessionType, "broker_session_id",
               cmd.sessionID.value_or(""));

  // Without an offset source the clocks count as unmeasured with zero offset, which selects the
  // 120 s slack.
  auto [offset, measured] = d_.brokerClockOffset ? d_.brokerClockOffset() : std::pair<nanoseconds, bool>{0s, false};
  if (auto note = staleTargetNote(cmd, offset, measured, target)) {
    logger_.Warn("stop: refusing to stop a session that started after the command was issued", "tqs_session_id",
                 target.sessionID, "note", *note);
    return {outcome(StopReason::IdentityMoved, *note), target};
  }

  const StopBudgets b = d_.budgets.withDefaults();
  // With default budgets, an escalating stop gets 10 + 2 + 15 + 2 = 29 s and a normal one 20 + 2 =
  // 22 s. The retry and the escalation all share this deadline through pctx.
  nanoseconds procedure = escalate ? b.escalating + b.grace + b.observe + kProcedureSlack : b.normal + kProcedureSlack;
  auto [pctx, cancel] = WithTimeout(ctx, procedure);

  const bool ownerObserved = ownerObservedFor(target);
  tqservice::VerifyOptions opts;
  opts.Budget = escalate ? b.escalating : b.normal;
  opts.PollInterval = b.poll;
  opts.Display = target.display;
  opts.OwnerObserved = ownerObserved;
  opts.Logger = logger_;

  const tqservice::LocalProbe* probe = d_.sources.probe;
  auto [out, err] = tqservice::StopVerified(pctx, *d_.service, requestFor(target), probe, opts);

  if (out.Reason == StopReason::OwnedByOtherClient) {
    // Re-resolves with the rejected clientID passed along. The retry happens only if a nonempty
    // client is found for the same session, so the retry can never stop a different session.
    ResolvedTarget again = resolveStopTarget(d_.sources, cmd, {target.clientID}, logger_);
    if (again.refusal == Refusal::None && !again.target.clientID.empty() &&
        again.target.sessionID == target.sessionID) {
      logger_.Warn("stop: session owned by another clientId, retrying with a re-resolved owner", "tqs_session_id",
                   target.sessionID, "rejected_client_id", target.clientID, "retry_client_id", again.target.clientID,
                   "retry_client_source", toString(again.target.clientSource));
      target = again.target;
      opts.Display = target.display;
      // The retry reuses opts with the refreshed display and whatever time remains on pctx.
      std::tie(out, err) = tqservice::StopVerified(pctx, *d_.service, requestFor(target), probe, opts);
    }
  }

  // NothingToStop is never escalated. Escalation also follows a retry that failed.
  if (!out.Stopped && escalate && out.Reason != StopReason::NothingToStop) {
    escalateStop(pctx, target, out, b, ownerObserved);
  }
  // Only a verified stop forgets the session, including one verified by escalation.
  if (out.Stopped) finishStoppedSession(target);
  return {out, target};
}

StopOutcome SessionStopper::unresolvedOutcome(const ResolvedTarget& r, const StopCommand& cmd) {
  // IdentityMoved carries the display of the session this VM does run, so the caller's report can
  // name it.
  if (r.refusal == Refusal::IdentityMoved) {
    StopOutcome out = outcome(StopReason::IdentityMoved,
                              fmt::format("this VM runs session {} (source {}), not the requested {}",
                                          r.target.sessionID, toString(r.target.idSource), cmd.tqsSessionID));
    out.Display = r.target.display;
    logger_.Info("stop: no usable target", "reason", toString(out.Reason), "evidence", out.Evidence);
    return out;
  }
  // The resolved username takes precedence, and the broker's hint is the fallback.
  std::string username = r.target.username;
  if (username.empty()) username = cmd.username;
  StopOutcome out = tqservice::nothingToStopVerdict(
      d_.sources.probe, r.live, r.liveErr, r.unreadable, r.target.display, username,
      "no tq-service session id could be resolved (event/persist//proc/broker hint all empty)");
  // The verdict's Escalate flag only triggers this warning; unresolvedOutcome never kills
  // anything.
  if (out.Escalate) {
    logger_.Warn("stop: nothing to stop, yet the VM still carries session leftovers", "evidence", out.Evidence,
                 "display", out.Display, "username", username);
  }
  logger_.Info("stop: no target resolved", "reason", toString(out.Reason), "evidence", out.Evidence);
  return out;
}

void SessionStopper::escalateStop(const Context& ctx, const StopTarget& target, StopOutcome& out, const StopBudgets& b,
                                  bool ownerObserved) {
  // A display reported by the outcome takes precedence over the resolved target's.
  std::string display = !out.Display.empty() ? out.Display : target.display;
  if (display.empty()) {
    logger_.Error("stop: ESCALATION SKIPPED, display of the session is unknown", "tqs_session_id", target.sessionID,
                  "reason", toString(out.Reason));
    out.Evidence += "; escalation skipped: display unknown";
    return;
  }
  if (!d_.xorgKiller) {
    out.Evidence += "; escalation skipped: killer not wired";
    return;
  }
  logger_.Warn("stop: ESCALATING — killing Xorg of the session", "tqs_session_id", target.sessionID, "display", display,
               "username", target.username, "previous_reason", toString(out.Reason), "previous_evidence", out.Evidence);
  // The grace budget goes to the killer, which decides how to use it before forcing the end.
  KillResult killed = d_.xorgKiller(display, b.grace);
  if (killed.err) {
    logger_.Error("stop: escalation failed to kill Xorg", "tqs_session_id", target.sessionID, "display", display,
                  "error", *killed.err);
    // Escalate is left as it was here, unlike the no-Xorg and failed-observation paths below.
    out.Evidence += "; escalation failed: " + killed.err->message();
    return;
  }
  if (killed.pids.empty()) {
    // No Xorg served the display: nothing was done, so nothing may be
    // credited to an escalation.
    logger_.Warn("stop: escalation found no Xorg on the display, nothing killed", "tqs_session_id", target.sessionID,
                 "display", display);
    out.Escalate = false;
    out.Evidence += "; escalation: no Xorg on display " + display + ", nothing killed";
    return;
  }
  logger_.Warn("stop: Xorg signalled, waiting for tq-service watchdog to reap the session", "tqs_session_id",
               target.sessionID, "display", display, "pids", killed.pids);
  tqservice::VerifyOptions opts;
  opts.Budget = b.observe;
  opts.PollInterval = b.poll;
  opts.Display = display;
  opts.OwnerObserved = ownerObserved;
  opts.Logger = logger_;
  // Watches for up to the observe budget. On success the outcome is replaced as a whole, so the
  // earlier failure evidence is dropped and only the attempt count is kept.
  auto [stopped, note] = tqservice::ObserveStopped(ctx, *d_.service, requestFor(target), d_.sources.probe, opts);
  if (stopped) {
    StopOutcome fresh;
    fresh.Stopped = true;
    fresh.Reason = StopReason::Verified;
    fresh.Evidence = "escalation (Xorg killed, watchdog reaped): " + note;
    fresh.Display = display;
    fresh.Attempts = out.Attempts;
    out = std::move(fresh);
    return;
  }
  // The session outlived the kill, so the outcome is no longer marked for escalation, and the
  // observation's note is appended.
  out.Escalate = false;
  out.Evidence += "; after escalation: " + note;
}

// Each hook is optional. The current session is cleared only if it matches, then the timers for
// that id are stopped, then the identity is cleared.
void SessionStopper::finishStoppedSession(const StopTarget& target) {
  if (d_.clearSessionIf) d_.clearSessionIf(target.sessionID);
  if (d_.timers) d_.timers->stopFor(target.sessionID);
  if (d_.clearIdentity) d_.clearIdentity();
}

void SessionStopper::stopByTimer(const Context& parent, const std::string& reason, const TimerSnapshot& snap) {
  // The timer's snapshot supplies both the broker session id and the service-id hint, and
  // strictTarget lets only that observed session be stopped.
  StopCommand cmd;
  cmd.sessionID = snap.sessionID;
  cmd.tqsSessionID = snap.sessionID;
  cmd.tqsClientID = snap.clientID;
  cmd.username = snap.username;
  cmd.strictTarget = true;
  // The timeout covers the slot wait as well as the stop. For example, normal 20 s gives 25 s, and
  // an unset normal also gives 25 s; because it derives from parent, shutdown cancels it.
  nanoseconds budget = d_.budgets.normal > 0s ? d_.budgets.normal + kTimerSlack : kTimerDefault;
  auto [ctx, cancel] = WithTimeout(parent, budget);
  auto [out, target] = executeStop(ctx, cmd, reason);
  if (out.Stopped) {
    logger_.Info("session stopped by agent timer", "reason", reason, "tqs_session_id", snap.sessionID, "evidence",
                 out.Evidence);
    return;
  }
  logger_.Error("agent timer failed to stop session", "reason", reason, "tqs_session_id", snap.sessionID, "stop_reason",
                toString(out.Reason), "evidence", out.Evidence);
}

}  // namespace tq::agent
