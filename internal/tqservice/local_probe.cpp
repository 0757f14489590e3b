/*
 * Decides whether a stopped streaming session left anything alive on the machine, and supplies the
 * per-beat look at live sessions. LocalObserver, under its own mutex, trades full walks for the
 * probe's cheaper Recheck until something forces a walk. inspectResidue runs desktop and account
 * checks in a fixed order and stops at the first live finding. residue turns that report plus a
 * live scan into a clean, dirty or blind verdict. residueSettled repeats residue while the verdict
 * is dirty, and annotateSettle appends how long it waited.
 */
#include "internal/tqservice/local_probe.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/gostyle.h"

namespace tq::tqservice {

namespace {

// The cap on residueSettled's retries; an earlier ctx deadline shortens it.
constexpr std::chrono::seconds kSettleLimit{5};

// Go's Duration.Round for a non-negative d: halves round up.
std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  // Negative durations clamp to 0. With m of 10 ms, 15 ms gives r=5 and r+r is not below 10, so it
  // rounds up to 20 ms; 14 ms gives r=4 and rounds down to 10 ms.
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  auto r = d % m;
  if (r + r < m) return d - r;
  return d + (m - r);
}

}  // namespace

// Gives "a; b; c"; an empty vector gives an empty string.
std::string joinNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) out += "; ";
    out += notes[i];
  }
  return out;
}

Result<LocalScan> liveScan(const LocalProbe* probe) {
  if (probe == nullptr) return Fail("local probe not wired");
  // Prefers LiveScan so the Unreadable count is real; a plain probe cannot report uninspected
  // candidates, so its scan carries 0.
  if (const auto* sp = dynamic_cast<const LocalScanProbe*>(probe)) return sp->LiveScan();
  auto live = probe->LiveSessions();
  if (!live) return Fail(live.error());
  LocalScan scan;
  scan.Sessions = std::move(*live);
  return scan;
}

LocalObservation observeLocalWith(const LocalProbe* probe) {
  LocalObservation o;
  if (probe == nullptr) {
    o.err = ErrLocalProbeUnsupported;
    return o;
  }
  // Null was handled above, so liveScan's "not wired" failure cannot surface here.
  auto scan = liveScan(probe);
  if (!scan) {
    o.err = scan.error();
    return o;
  }
  o.live = std::move(scan->Sessions);
  o.unreadable = scan->Unreadable;
  return o;
}

LocalObservation LocalObserver::observe(const LocalProbe* probe, const std::string& expectedSessionID) {
  std::lock_guard lk(mu_);
  const auto* sp = dynamic_cast<const LocalScanProbe*>(probe);
  // Rechecks only on a scan probe that is not stale. Take walkEvery of 10: rechecks happen while
  // sinceWalk_ is 0 through 8, so each walk is followed by at most nine rechecks. With walkEvery
  // of 1, every look walks.
  if (sp != nullptr && !stale_ && sinceWalk_ + 1 < walkEvery_) {
    if (auto again = sp->Recheck()) {
      // An empty expected id accepts any recheck answer.
      const bool expectedSeen = expectedSessionID.empty() ||
                                std::any_of(again->Sessions.begin(), again->Sessions.end(),
                                            [&](const LocalSession& s) { return s.SessionID == expectedSessionID; });
      if (expectedSeen) {
        ++sinceWalk_;
        LocalObservation o;
        o.live = std::move(again->Sessions);
        o.unreadable = again->Unreadable;
        return o;
      }
    }
  }
  // A Recheck that returns nullopt, or one missing the expected session, falls through to a walk,
  // which restarts the count.
  sinceWalk_ = 0;
  LocalObservation o = observeLocalWith(probe);
  // A failed walk vouches for nothing: the next look walks again.
  stale_ = o.err.has_value();
  return o;
}

void LocalObserver::invalidate() {
  std::lock_guard lk(mu_);
  // The next observe walks whatever sinceWalk_ says.
  stale_ = true;
}

namespace {
// Each residue step records what it saw; true when it found something alive,
// which ends the inspection.

// The session's own desktop; displayKnown when it was seen gone.
bool ownDesktopAlive(const LocalProbe& probe, const std::string& display, ResidueReport& r, bool& displayKnown) {
  // With no display, nothing is checked and displayKnown stays false, so the caller falls back on
  // the owner lookup.
  if (display.empty()) return false;
  auto alive = probe.XorgOnDisplay(display);
  // A probe error becomes a note rather than a check, and the inspection goes on.
  if (!alive) {
    r.notes.push_back(fmt::format("desktop check on {} skipped: {}", display, alive.error().message()));
    return false;
  }
  r.checks++;
  if (*alive) {
    r.blocker = fmt::format("the session desktop on {} is still alive", display);
    return true;
  }
  // Only a definite "gone" sets displayKnown, which suppresses the owner lookup.
  displayKnown = true;
  r.notes.push_back("session desktop on " + display + " is gone");
  return false;
}

// Any desktop of the owner, when the session's own one is unknown.
bool ownerDesktopAlive(const LocalProbe& probe, const std::string& username, ResidueReport& r) {
  auto found = probe.XorgDisplayForUser(username);
  if (!found) {
    r.notes.push_back(fmt::format("desktop lookup by owner skipped: {}", found.error().message()));
    return false;
  }
  r.checks++;
  // An empty display from the lookup means the owner has no desktop.
  if (!found->empty()) {
    r.display = *found;
    r.blocker = fmt::format("the session desktop on {} is still alive (owner {})", *found, Quote(username));
    return true;
  }
  r.notes.push_back(fmt::format("no session desktop owned by {}", Quote(username)));
  return false;
}

// A just-in-time account due for teardown.
bool jitAccountLeft(const LocalProbe& probe, const std::string& username, ResidueReport& r) {
  if (username.empty()) {
    r.notes.push_back("jit account check skipped (username unknown)");
    return false;
  }
  auto left = probe.JITAccountLeft(username);
  if (!left) {
    // An undetermined answer is kept apart so residue returns blind; any other error is only a
    // note.
    if (Is(left.error(), ErrVMCleanlinessUndetermined)) {
      r.undetermined = left.error().message();
      r.notes.push_back(r.undetermined);
    } else {
      r.notes.push_back(fmt::format("jit account check skipped: {}", left.error().message()));
    }
    return false;
  }
  r.checks++;
  if (*left) {
    r.blocker = fmt::format("JIT account {} was due for teardown and is still present", Quote(username));
    return true;
  }
  r.notes.push_back("no JIT account is pending cleanup");
  return false;
}

// Anybody's desktop.
bool anyDesktopAlive(const LocalProbe& probe, ResidueReport& r) {
  auto any = probe.AnySessionDesktop();
  if (!any) {
    r.notes.push_back(fmt::format("any-desktop lookup skipped: {}", any.error().message()));
    return false;
  }
  r.checks++;
  if (!any->display.empty()) {
    r.display = any->display;
    r.blocker = fmt::format("a session desktop is still alive on {} (owner {})", any->display, Quote(any->owner));
    return true;
  }
  r.notes.push_back("no session desktop is alive on this VM");
  return false;
}
}  // namespace

ResidueReport inspectResidue(const LocalProbe* probe, const std::string& display, const std::string& username,
                             bool anyDesktop) {
  ResidueReport r;
  if (probe == nullptr) {
    r.notes.push_back("residue check skipped (no local probe)");
    return r;
  }
  bool displayKnown = false;
  // The order is: own display, then owner's desktops, then JIT account, then any desktop. The
  // first live finding returns, with blocker set.
  if (ownDesktopAlive(*probe, display, r, displayKnown)) return r;
  // The owner lookup runs only when the own display was not confirmed gone and a username is
  // known.
  if (!displayKnown && !username.empty() && ownerDesktopAlive(*probe, username, r)) return r;
  if (!displayKnown && username.empty()) {
    r.notes.push_back("desktop check skipped (neither a session handle nor an owner is known)");
  }
  if (jitAccountLeft(*probe, username, r)) return r;
  // The result is unused because this step is last; its blocker, display and check count are
  // already in r.
  if (anyDesktop) (void)anyDesktopAlive(*probe, r);
  return r;
}

ResidueVerdict residue(const LocalProbe* probe, const std::string& display, const std::string& username,
                       bool ownerObserved) {
  // An owner that was observed locally narrows the check to that owner's
  // desktops; otherwise any surviving desktop counts against the VM.
  ResidueReport r = inspectResidue(probe, display, username, username.empty() || !ownerObserved);
  // Precedence: a blocker is dirty, then an undetermined account is blind, then an unsupported or
  // null probe is clean without scanning.
  if (!r.blocker.empty()) return {false, false, r.blocker};
  if (!r.undetermined.empty()) return {false, true, r.undetermined};
  if (probe == nullptr || !probe->Supported()) return {true, false, joinNotes(r.notes)};
  auto scan = liveScan(probe);
  if (!scan) {
    return {false, true,
            fmt::format("VM cleanliness is UNVERIFIED (local probe unavailable: {})", scan.error().message())};
  }
  const auto& live = scan->Sessions;
  // Live sessions with ids are other sessions: the stopped one was already
  // seen gone by id.
  if (!live.empty() &&
      std::none_of(live.begin(), live.end(), [](const LocalSession& s) { return !s.SessionID.empty(); })) {
    return {false, false,
            fmt::format("{} streaming session(s) still running on this VM (session ids are not observable here)",
                        live.size())};
  }
  // A server we could not inspect may be the stopped one: no proof of absence.
  if (scan->Unreadable > 0) {
    return {false, true,
            fmt::format("VM cleanliness is UNVERIFIED (the session walk was INCOMPLETE: {} candidate(s) could not be "
                        "inspected)",
                        scan->Unreadable)};
  }
  // Clean needs at least one check that gave a definite answer; otherwise the verdict is blind.
  if (r.checks > 0) return {true, false, joinNotes(r.notes)};
  return {false, true, "VM cleanliness is UNVERIFIED (no residue check could be performed): " + joinNotes(r.notes)};
}

ResidueVerdict residueSettled(const Context& ctx, const LocalProbe* probe, const std::string& display,
                              const std::string& username, std::chrono::nanoseconds pollInterval, bool ownerObserved) {
  // Elapsed time counts from before the first residue call.
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start + kSettleLimit;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  bool waited = false;
  ResidueVerdict v;
  while (true) {
    v = residue(probe, display, username, ownerObserved);
    // Only a dirty verdict is retried; clean and blind return at once.
    if (v.clean || v.blind) break;
    if (std::chrono::steady_clock::now() >= deadline || ctx.Done()) break;
    // A true result from WaitFor ends the loop with the last verdict.
    if (ctx.WaitFor(pollInterval)) break;
    // Set only after an actual pause, so a verdict reached on the first pass is returned
    // unannotated.
    waited = true;
  }
  return annotateSettle(std::move(v), waited, start);
}

ResidueVerdict annotateSettle(ResidueVerdict v, bool waited, std::chrono::steady_clock::time_point start) {
  if (!waited) return v;
  // Elapsed time is reported to the nearest 10 ms, with halves rounding up.
  auto elapsed = roundTo(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
  v.note =
      fmt::format("{} (verdict taken after waiting {} for the teardown to finish)", v.note, FormatDuration(elapsed));
  return v;
}

}  // namespace tq::tqservice
