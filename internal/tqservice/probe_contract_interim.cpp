/*
 * Decides whether the VM still holds traces of a finished session. inspectResidue asks the probe a
 * fixed sequence: the given display, the owner's desktop, the owner's JIT account, then optionally
 * any desktop. It stops at the first finding that blocks. residue turns that report and the
 * probe's live-session list into a clean, blind or dirty verdict. residueSettled repeats residue
 * until the verdict is clean or blind or its time runs out.
 */
#include "internal/tqservice/probe_contract_interim.h"

#include <fmt/format.h>

#include "internal/base/gofmt.h"

namespace tq::tqservice {

namespace {
// Longest the settle loop waits; an earlier context deadline shortens it.
constexpr std::chrono::seconds kSettleLimit{5};
}

// Puts "; " between notes; an empty list gives an empty string.
std::string joinNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i) out += "; ";
    out += notes[i];
  }
  return out;
}

// A probe that also implements LocalScanProbe answers from LiveScan alone. Any other probe's
// LiveSessions result is wrapped with Unreadable 0, and its error is passed on.
Result<LocalScan> liveScan(LocalProbe& probe) {
  if (auto* scanner = dynamic_cast<LocalScanProbe*>(&probe)) return scanner->LiveScan();
  auto live = probe.LiveSessions();
  if (!live) return Fail(live.error());
  return LocalScan{std::move(*live), 0};
}

// checks counts questions that got an answer. An error only adds a note. A positive answer sets
// blocker and returns, so notes hold only what was learned before it.
residueReport inspectResidue(LocalProbe* probe, const std::string& display, const std::string& username,
                             bool anyDesktop) {
  residueReport r;
  if (!probe) {
    r.notes.push_back("residue check skipped (no local probe)");
    return r;
  }
  bool displayKnown = false;
  if (!display.empty()) {
    auto alive = probe->XorgOnDisplay(display);
    if (!alive) {
      r.notes.push_back(fmt::format("desktop check on {} skipped: {}", display, alive.error().message()));
    } else if (*alive) {
      r.checks++;
      r.blocker = fmt::format("the session desktop on {} is still alive", display);
      return r;
    } else {
      r.checks++;
      displayKnown = true;
      r.notes.push_back("session desktop on " + display + " is gone");
    }
  }
  // Runs when the display was empty or its check failed; a display confirmed gone skips the owner
  // lookup.
  if (!displayKnown && !username.empty()) {
    auto found = probe->XorgDisplayForUser(username);
    if (!found) {
      r.notes.push_back(fmt::format("desktop lookup by owner skipped: {}", found.error().message()));
    } else if (!found->empty()) {
      r.checks++;
      r.display = *found;
      r.blocker = fmt::format("the session desktop on {} is still alive (owner {})", *found, Quote(username));
      return r;
    } else {
      r.checks++;
      r.notes.push_back(fmt::format("no session desktop owned by {}", Quote(username)));
    }
  }
  if (!displayKnown && username.empty()) {
    r.notes.push_back("desktop check skipped (neither a session handle nor an owner is known)");
  }
  if (!username.empty()) {
    auto left = probe->JITAccountLeft(username);
    if (!left) {
      // The undetermined sentinel is kept apart so residue can return it as a blind verdict; other
      // errors become skip notes.
      if (Is(left.error(), ErrCleanlinessUndetermined)) {
        r.undetermined = left.error().message();
        r.notes.push_back(r.undetermined);
      } else {
        r.notes.push_back(fmt::format("jit account check skipped: {}", left.error().message()));
      }
    } else if (*left) {
      r.checks++;
      r.blocker = fmt::format("JIT account {} was due for teardown and is still present", Quote(username));
      return r;
    } else {
      r.checks++;
      r.notes.push_back("no JIT account is pending cleanup");
    }
  } else {
    r.notes.push_back("jit account check skipped (username unknown)");
  }
  if (anyDesktop) {
    auto any = probe->AnySessionDesktop();
    if (!any) {
      r.notes.push_back(fmt::format("any-desktop lookup skipped: {}", any.error().message()));
    } else if (!any->first.empty()) {
      r.checks++;
      r.display = any->first;
      r.blocker = fmt::format("a session desktop is still alive on {} (owner {})", any->first, Quote(any->second));
    } else {
      r.checks++;
      r.notes.push_back("no session desktop is alive on this VM");
    }
  }
  return r;
}

residueVerdict residue(LocalProbe* probe, const std::string& display, const std::string& username,
                       bool ownerObserved) {
  // Asks about any desktop when username is empty or the owner was not observed locally.
  residueReport r = inspectResidue(probe, display, username, username.empty() || !ownerObserved);
  if (!r.blocker.empty()) return {false, false, r.blocker};
  if (!r.undetermined.empty()) return {false, true, r.undetermined};
  // Without a probe, or with an unsupported one, the notes become a clean verdict even when checks
  // is zero.
  if (!probe || !probe->Supported()) return {true, false, joinNotes(r.notes)};
  auto live = probe->LiveSessions();
  if (!live) {
    return {false, true,
            fmt::format("VM cleanliness is UNVERIFIED (local probe unavailable: {})", live.error().message())};
  }
  bool anyID = false;
  // Sessions count only when none of them carries an id: PIDs 10 and 11 without ids give "2
  // streaming session(s)...", while a single id anywhere lets the list pass.
  for (const auto& s : *live) anyID = anyID || !s.SessionID.empty();
  if (!live->empty() && !anyID) {
    return {false, false,
            fmt::format("{} streaming session(s) still running on this VM (session ids are not observable here)",
                        live->size())};
  }
  // Zero answered checks means nothing was verified, so the verdict is blind and the notes are
  // appended.
  if (r.checks > 0) return {true, false, joinNotes(r.notes)};
  return {false, true,
          "VM cleanliness is UNVERIFIED (no residue check could be performed): " + joinNotes(r.notes)};
}

residueVerdict residueSettled(const Context& ctx, LocalProbe* probe, const std::string& display,
                              const std::string& username, std::chrono::nanoseconds pollInterval,
                              bool ownerObserved) {
  auto start = Context::Clock::now();
  auto deadline = start + kSettleLimit;
  // The deadline is start plus kSettleLimit, or the context's deadline if that is earlier.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  bool waited = false;
  residueVerdict v;
  for (;;) {
    v = residue(probe, display, username, ownerObserved);
    // Clean and blind verdicts are final. Only a dirty one is polled again, until the deadline
    // passes or the context is done.
    if (v.clean || v.blind) break;
    if (Context::Clock::now() >= deadline || ctx.Done()) break;
    // A true return from WaitFor ends the loop before waited is set.
    if (ctx.WaitFor(pollInterval)) break;
    waited = true;
  }
  if (waited) {
    // Elapsed time is rounded to hundredths of a second before formatting; for example, 1004 ms
    // becomes 100 centiseconds.
    auto elapsed = std::chrono::round<std::chrono::duration<int64_t, std::centi>>(Context::Clock::now() - start);
    v.note = fmt::format("{} (verdict taken after waiting {} for the teardown to finish)", v.note,
                         FormatDuration(elapsed));
  }
  return v;
}

}  // namespace tq::tqservice
