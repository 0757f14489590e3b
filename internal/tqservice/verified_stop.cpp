/*
 * Sends a stop for one streaming session and confirms through repeated observation that the
 * session ended and left the machine clean. StopVerified first takes one look through observe,
 * which combines the service's status with the local probe's session scan. If neither side
 * confirms the session alive, it returns nothingConfirmed's verdict and sends no /stop. Otherwise
 * it calls StopSession up to MaxAttempts times inside one Budget-wide context. After each call,
 * waitGone polls gone, but only on the sides that confirmed the session alive, and finish hands a
 * gone session to the residue check. ObserveStopped reuses the watching and residue half without
 * sending any stop.
 */
#include "internal/tqservice/verified_stop.h"

#include <algorithm>

#include <fmt/format.h>

namespace tq::tqservice {

namespace {

using Clock = Context::Clock;
using std::chrono::nanoseconds;

constexpr nanoseconds kDefaultBudget = std::chrono::seconds(20);
constexpr nanoseconds kDefaultPoll = std::chrono::seconds(1);
constexpr int kDefaultAttempts = 2;
constexpr nanoseconds kDefaultStopTimeout = std::chrono::seconds(8);
// Floor for minLeft in StopVerified, so a tiny PollInterval still demands some time before another
// attempt.
constexpr nanoseconds kMinTimeForRetry = std::chrono::milliseconds(100);

// A context without a deadline counts as already due, so timeLeft gives zero or less and waitGone
// takes a single look instead of waiting without bound.
Clock::time_point deadlineOf(const Context& ctx) {
  if (auto d = ctx.Deadline()) return *d;
  return Clock::now();
}

// An ended context has no time left, whatever its deadline says.
nanoseconds timeLeft(const Context& ctx) {
  if (ctx.Done()) return nanoseconds(0);
  return deadlineOf(ctx) - Clock::now();
}

// One shared error instance, used by observe and nothingConfirmed whenever no probe is passed.
const Error& probeNotWired() {
  static const Error e("local probe not wired");
  return e;
}

// The session's evidence that a watched side saw something usable.
bool usableFor(bool watchService, bool watchLocal, const Observation& o) {
  return (watchService && !o.stateErr) || (watchLocal && !o.probeErr);
}

// Observes until gone reports the session gone, the wait elapses or ctx ends, sleeping
// PollInterval between looks. A wait of zero or less still gives exactly one observation. When the
// session stays, it returns the evidence of the last usable observation, so a late observer
// failure does not hide a "still reports running".
std::pair<bool, std::string> waitGone(const Context& ctx, StopService& svc, const std::string& sessionID,
                                      const LocalProbe* probe, bool watchService, bool watchLocal, nanoseconds wait,
                                      const VerifyOptions& opts) {
  auto deadline = Clock::now() + wait;
  std::optional<std::string> lastGood;
  std::string latest;
  for (;;) {
    Observation o = observe(ctx, svc, sessionID, probe);
    auto [isGone, evidence] = gone(watchService, watchLocal, o);
    if (isGone) return {true, evidence};
    if (usableFor(watchService, watchLocal, o)) lastGood = evidence;
    latest = std::move(evidence);
    if (wait <= nanoseconds(0) || Clock::now() >= deadline || ctx.Done()) break;
    // A true result from ctx.WaitFor also ends polling, without another look.
    if (ctx.WaitFor(opts.PollInterval)) break;
  }
  return {false, lastGood ? *lastGood : latest};
}

std::string procNote(const Observation& o) {
  if (o.probeErr) return "unavailable (" + o.probeErr->message() + ")";
  return fmt::format("{} live session(s), this one not among them", o.live.size());
}

// Builds the preflight evidence from both sides. liveErr is set when no probe is passed or the
// scan failed, so nothingToStopVerdict then returns at its first check with this bare evidence.
StopOutcome nothingConfirmed(const StopRequest& req, const Observation& o, const LocalProbe* probe,
                             const std::string& display) {
  std::string stateErr = o.stateErr ? ", error: " + o.stateErr->message() : "";
  std::string evidence = fmt::format("preflight found no live session {} (tq-service: {}{}; local probe: {})",
                                     req.SessionID, o.state.value, stateErr, procNote(o));
  std::optional<Error> liveErr;
  if (!probe) {
    liveErr = probeNotWired();
  } else if (o.probeErr) {
    liveErr = o.probeErr;
  }
  return nothingToStopVerdict(probe, o.live, liveErr, o.unreadable, display, req.Username, evidence);
}

// Called only once the session is seen gone; residueSettled alone decides between Verified and
// Unverified. The evidence is always the gone evidence followed by the residue note. A dirty
// result escalates, and it is UnverifiedNoWitness when the verdict was blind.
StopOutcome finish(const Context& stopCtx, StopOutcome out, const std::string& goneEvidence, const LocalProbe* probe,
                   const std::string& display, const std::string& username, const VerifyOptions& opts) {
  ResidueVerdict v = residueSettled(stopCtx, probe, display, username, opts.PollInterval, opts.OwnerObserved);
  out.Evidence = goneEvidence + "; " + v.note;
  if (v.clean) {
    out.Stopped = true;
    out.Reason = StopReason::Verified;
    out.Escalate = false;
    return out;
  }
  out.Reason = v.blind ? StopReason::UnverifiedNoWitness : StopReason::Unverified;
  out.Escalate = true;
  opts.logger().Warn("stop: session process gone but VM is not clean", "display", display, "username", username,
                     "blind", v.blind, "note", v.note);
  return out;
}

}  // namespace

// Replaces every zero or negative setting with its default and fills an absent Logger. Both public
// entry points call it on their by-value copy, so callers' options are never changed.
void VerifyOptions::normalize() {
  if (Budget <= nanoseconds(0)) Budget = kDefaultBudget;
  if (PollInterval <= nanoseconds(0)) PollInterval = kDefaultPoll;
  if (MaxAttempts <= 0) MaxAttempts = kDefaultAttempts;
  if (StopTimeout <= nanoseconds(0)) StopTimeout = kDefaultStopTimeout;
  if (!Logger) Logger = log::Default();
}

// Serves options that were never normalized with a shared default logger.
const log::Logger& VerifyOptions::logger() const {
  if (!Logger) {
    static const log::Logger fallback = log::Default();
    return fallback;
  }
  return *Logger;
}

// A status error turns the state into StateUnknown and keeps the error. A null probe or a failed
// scan sets probeErr and returns with live empty and idsObservable false. Otherwise ids count as
// observable when the scan is empty or at least one session carries an id. For example, two
// sessions with empty ids give false, and an empty list gives true, so a false foundLocally then
// means gone.
Observation observe(const Context& ctx, StopService& svc, const std::string& sessionID, const LocalProbe* probe) {
  Observation o;
  auto [state, err] = svc.SessionStatus(ctx, sessionID);
  o.state = err ? StateUnknown : state;
  o.stateErr = err;
  if (!probe) {
    o.probeErr = probeNotWired();
    return o;
  }
  auto scan = liveScan(probe);
  if (!scan) {
    o.probeErr = scan.error();
    return o;
  }
  o.live = std::move(scan->Sessions);
  o.unreadable = scan->Unreadable;
  o.idsObservable = o.live.empty() || std::any_of(o.live.begin(), o.live.end(),
                                                  [](const LocalSession& s) { return !s.SessionID.empty(); });
  // The first session with a matching id supplies the display.
  for (const auto& s : o.live) {
    if (s.SessionID == sessionID) {
      o.foundLocally = true;
      o.display = s.Display;
      break;
    }
  }
  return o;
}

// Rules run in order, and the first match decides. A live state from a readable service blocks.
// Then a watched, readable probe blocks on this id, or on any session at all when ids are
// unobservable. Then an error on any watched side blocks, since an unreadable side proves nothing.
// Only then is the session gone, with one note per watched side.
std::pair<bool, std::string> gone(bool watchService, bool watchLocal, const Observation& o) {
  if (watchService && !o.stateErr && o.state.Alive()) {
    return {false, fmt::format("tq-service still reports {}", o.state.value)};
  }
  if (watchLocal && !o.probeErr) {
    if (o.idsObservable && o.foundLocally) {
      return {false, "streaming-server process for this SESSION_ID is still alive"};
    }
    if (!o.idsObservable && !o.live.empty()) {
      return {false, fmt::format("{} streaming session(s) still alive on this VM (session ids are not observable here)",
                                 o.live.size())};
    }
  }
  if (watchService && o.stateErr) return {false, "tq-service observer unavailable: " + o.stateErr->message()};
  if (watchLocal && o.probeErr) return {false, "local probe unavailable: " + o.probeErr->message()};
  std::vector<std::string> parts;
  if (watchService) parts.push_back("tq-service: " + o.state.value);
  if (watchLocal) parts.push_back(fmt::format("/proc: session gone, {} live session(s) left", o.live.size()));
  return {true, joinNotes(parts)};
}

std::pair<StopOutcome, std::optional<Error>> StopVerified(const Context& ctx, StopService& svc, const StopRequest& req,
                                                          const LocalProbe* probe, VerifyOptions opts) {
  opts.normalize();
  const log::Logger& logger = opts.logger();
  // stopCtx bounds the whole call, residue settling included.
  auto [stopCtx, cancelStop] = WithTimeout(ctx, opts.Budget);

  Observation pre = observe(stopCtx, svc, req.SessionID, probe);
  // A side that failed to read never counts as confirming the session alive. Later watching covers
  // only the sides that did confirm it.
  bool aliveByService = !pre.stateErr && pre.state.Alive();
  bool aliveLocally = false;
  if (!pre.probeErr) {
    // Without observable ids a single streaming server counts as this session.
    aliveLocally = pre.idsObservable ? pre.foundLocally : pre.live.size() == 1;
  }
  // A display taken from the matching local session wins over the configured one.
  std::string display = pre.foundLocally && !pre.display.empty() ? pre.display : opts.Display;

  if (!aliveByService && !aliveLocally) {
    return {nothingConfirmed(req, pre, probe, display), std::nullopt};
  }
  logger.Info("stop: preflight confirms session is alive", "session_id", req.SessionID, "by_tq_service", aliveByService,
              "by_proc", aliveLocally, "display", display);

  StopOutcome out;
  out.Reason = StopReason::Unverified;
  out.Display = display;
  std::optional<Error> lastErr;
  // Example: a PollInterval of 100 ms gives 500 ms; a PollInterval of 10 ms gives 50 ms, which is
  // raised to the 100 ms floor.
  const nanoseconds minLeft = std::max(5 * opts.PollInterval, kMinTimeForRetry);

  for (int i = 1; i <= opts.MaxAttempts; ++i) {
    // Each attempt gets its own StopTimeout, still capped by stopCtx, and is cancelled as soon as
    // the call returns.
    auto [attemptCtx, cancelAttempt] = WithTimeout(stopCtx, opts.StopTimeout);
    auto [result, err] = svc.StopSession(attemptCtx, req);
    cancelAttempt();
    out.Attempts = i;
    // Keeps the last non-empty dialect, so a later reply without one does not erase it.
    if (!result.Dialect.empty()) out.Dialect = result.Dialect;
    lastErr = err;
    if (err) {
      logger.Warn("stop: /stop call did not succeed", "session_id", req.SessionID, "attempt", i, "http",
                  result.StatusCode, "error", *err);
    }
    // Another client owns the session, so this call neither waits nor retries.
    if (err && Is(*err, ErrStopOwnedByOther)) {
      out.Reason = StopReason::OwnedByOtherClient;
      out.Evidence = "tq-service: session is owned by another clientId";
      out.Escalate = true;
      return {out, err};
    }
    // On success or a retryable error, every attempt but the last waits half of the remaining time
    // and the last waits all of it. For example, with about 600 ms left the first wait is about
    // 300 ms.
    if (!err || StopRetryable(*err)) {
      nanoseconds wait = timeLeft(stopCtx);
      if (i < opts.MaxAttempts) wait /= 2;
      auto [isGone, evidence] = waitGone(stopCtx, svc, req.SessionID, probe, aliveByService, aliveLocally, wait, opts);
      if (isGone) return {finish(stopCtx, out, evidence, probe, display, req.Username, opts), std::nullopt};
      out.Evidence = std::move(evidence);
      // reasonFor gets a null pointer when the call succeeded but the session stayed.
      out.Reason = reasonFor(err ? &*err : nullptr);
      // Retrying is pointless with less than five polls' worth of time left.
      if (timeLeft(stopCtx) < minLeft) break;
      continue;
    }
    // A permanent refusal gets one immediate look. If the session is gone anyway, the outcome is
    // decided by the residue check and no error is returned.
    auto [isGone, evidence] =
        waitGone(stopCtx, svc, req.SessionID, probe, aliveByService, aliveLocally, nanoseconds(0), opts);
    if (isGone) return {finish(stopCtx, out, evidence, probe, display, req.Username, opts), std::nullopt};
    out.Reason = reasonFor(*err);
    out.Evidence = std::move(evidence);
    out.Escalate = true;
    return {out, err};
  }
  // Attempts ran out or time ran short; lastErr is empty when the final call itself succeeded.
  out.Escalate = true;
  return {out, lastErr};
}

// Always watches the service, and watches locally only when a probe is passed. If the session is
// gone but the residue check is not clean, only the residue note is returned, without the gone
// evidence.
std::pair<bool, std::string> ObserveStopped(const Context& ctx, StopService& svc, const StopRequest& req,
                                            const LocalProbe* probe, VerifyOptions opts) {
  opts.normalize();
  auto [obsCtx, cancel] = WithTimeout(ctx, opts.Budget);
  auto [isGone, evidence] = waitGone(obsCtx, svc, req.SessionID, probe, true, probe != nullptr, opts.Budget, opts);
  if (!isGone) return {false, evidence};
  ResidueVerdict v = residueSettled(obsCtx, probe, opts.Display, req.Username, opts.PollInterval, opts.OwnerObserved);
  if (v.clean) return {true, evidence + "; " + v.note};
  return {false, v.note};
}

// Reason starts as UnknownTQSSession and changes only on the branches below. A scan error, any
// live session or an incomplete walk stops at once. Then the residue report decides. A blocker is
// Unverified and escalates. An undetermined check stays unknown. Any completed check proves
// NothingToStop. When no check ran, a probe whose platform has trailing residue leaves the matter
// unproven, a probe without it counts as NothingToStop, and no probe leaves it unknown.
StopOutcome nothingToStopVerdict(const LocalProbe* probe, const std::vector<LocalSession>& live,
                                 const std::optional<Error>& liveErr, int64_t unreadable, const std::string& display,
                                 const std::string& username, const std::string& evidence) {
  StopOutcome out;
  out.Display = display;
  out.Reason = StopReason::UnknownTQSSession;
  if (liveErr || !live.empty()) {
    out.Evidence = evidence;
    return out;
  }
  if (unreadable > 0) {
    out.Evidence = fmt::format(
        "{}; but the session walk was INCOMPLETE ({} candidate(s) could not be inspected), so 'nothing to stop' "
        "is not proven",
        evidence, unreadable);
    return out;
  }
  ResidueReport r = inspectResidue(probe, display, username, true);
  // A display found by the residue inspection replaces the one passed in.
  if (!r.display.empty()) out.Display = r.display;
  if (!r.blocker.empty()) {
    out.Reason = StopReason::Unverified;
    out.Escalate = true;
    out.Evidence = evidence + "; but the VM is NOT clean: " + r.blocker;
  } else if (!r.undetermined.empty()) {
    out.Evidence = evidence + "; but " + r.undetermined;
  } else if (r.checks > 0) {
    out.Reason = StopReason::NothingToStop;
    out.Evidence = evidence;
  } else if (probe && probe->Supported() && probe->TrailingResidue()) {
    out.Evidence = evidence + "; VM cleanliness could not be checked: " + joinNotes(r.notes);
  } else if (probe) {
    out.Reason = StopReason::NothingToStop;
    out.Evidence = evidence;
  } else {
    out.Evidence = evidence + "; no local probe is wired, VM cleanliness unknown";
  }
  return out;
}

}  // namespace tq::tqservice
