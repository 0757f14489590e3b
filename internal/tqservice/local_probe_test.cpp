/*
 * Tests the residue checks and liveScan against probes whose answers each test sets.
 * FakeLocalProbe returns one stored Result per question and counts every call. A test can
 * therefore show both the verdict and which later checks were never asked. Each test builds a
 * fresh fake, so its counters start at zero. The settle tests drive residueSettled with short poll
 * intervals under the real clock. ScanOnly and IncompleteWalk also offer LiveScan, to show when
 * the scan replaces LiveSessions.
 */
#include "internal/tqservice/local_probe.h"

#include <atomic>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tq::tqservice {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A probe whose every answer is set by the test; it counts the calls.
class FakeLocalProbe : public LocalProbe {
 public:
  Result<bool> onDisplay = false;
  Result<std::string> forUser = std::string();
  // The JIT check fails as unsupported by default, so a default run adds a skipped-check note
  // instead of counting a check.
  Result<bool> jit = Fail(ErrLocalProbeUnsupported);
  Result<DesktopOwner> any = DesktopOwner{};
  // A function rather than a stored value, so a test can answer differently on each call.
  std::function<Result<std::vector<LocalSession>>()> live = [] { return std::vector<LocalSession>{}; };
  bool supported = true;

  // Atomic and mutable so the const overrides can count; each counter rises by one per call of its
  // method.
  mutable std::atomic<int> displayCalls{0}, userCalls{0}, jitCalls{0}, anyCalls{0}, liveCalls{0};

  Result<DesktopOwner> AnySessionDesktop() const override {
    anyCalls++;
    return any;
  }
  Result<bool> JITAccountLeft(const std::string&) const override {
    jitCalls++;
    return jit;
  }
  Result<std::vector<LocalSession>> LiveSessions() const override {
    liveCalls++;
    return live();
  }
  bool Supported() const override { return supported; }
  bool TrailingResidue() const override { return true; }
  Result<std::string> XorgDisplayForUser(const std::string&) const override {
    userCalls++;
    return forUser;
  }
  Result<bool> XorgOnDisplay(const std::string&) const override {
    displayCalls++;
    return onDisplay;
  }
};

// Without a probe nothing is asked: there are zero checks and only the skip note. residue still
// calls the VM clean and not blind, even with the owner unobserved.
TEST(Residue, NoProbeIsCleanWithTheSkipNote) {
  auto r = inspectResidue(nullptr, ":1", "bob", true);
  EXPECT_THAT(r.notes, ElementsAre("residue check skipped (no local probe)"));
  EXPECT_EQ(r.checks, 0);
  EXPECT_EQ(residue(nullptr, ":1", "bob", false),
            (ResidueVerdict{true, false, "residue check skipped (no local probe)"}));
}

// With an empty display the display check is skipped. The owner lookup answers empty, which is the
// one counted check, and the unsupported JIT answer only adds a note. anyDesktop is false, so
// AnySessionDesktop stays uncalled.
TEST(Residue, OwnerWithoutDesktopAndUnsupportedAccountCheck) {
  FakeLocalProbe p;
  auto r = inspectResidue(&p, "", "bob", false);
  EXPECT_EQ(r.checks, 1);
  EXPECT_THAT(r.notes, ElementsAre("no session desktop owned by \"bob\"",
                                   "jit account check skipped: local session probe is not supported on this OS"));
  EXPECT_EQ(p.anyCalls, 0);

  // Owner observed locally: only the owner's desktops matter.
  auto v = residue(&p, "", "bob", true);
  EXPECT_TRUE(v.clean);
  EXPECT_EQ(p.anyCalls, 0);
  EXPECT_EQ(v.note,
            "no session desktop owned by \"bob\"; jit account check skipped: local session probe is not supported on "
            "this OS");

  // Owner named by the broker: any surviving desktop counts.
  v = residue(&p, "", "bob", false);
  EXPECT_TRUE(v.clean);
  EXPECT_EQ(p.anyCalls, 1);
  EXPECT_THAT(v.note, HasSubstr("; no session desktop is alive on this VM"));
}

// Each case makes one answer positive and expects inspection to stop there; the expected call
// counts prove the checks after the blocker are never asked. foundDisplay is set only for the
// owner and any-desktop blockers, the two that learn a display from the probe.
TEST(Residue, BlockersEndTheInspection) {
  struct Case {
    const char* name;
    std::function<void(FakeLocalProbe&)> setup;
    std::string display, user;
    std::string blocker, foundDisplay;
    int displayCalls, userCalls, jitCalls, anyCalls;
  };
  // In "jit account left" the display :2 answers gone, so the owner lookup is skipped (userCalls
  // 0) and the JIT answer true blocks. In "any desktop" the empty username makes residue ask the
  // any-desktop question even though the owner was observed.
  std::vector<Case> cases = {
      {"display alive", [](FakeLocalProbe& p) { p.onDisplay = true; }, "wts:3", "bob",
       "the session desktop on wts:3 is still alive", "", 1, 0, 0, 0},
      {"owner desktop", [](FakeLocalProbe& p) { p.forUser = std::string(":7"); }, "", "bob",
       "the session desktop on :7 is still alive (owner \"bob\")", ":7", 0, 1, 0, 0},
      {"jit account left", [](FakeLocalProbe& p) { p.jit = true; }, ":2", "bob",
       "JIT account \"bob\" was due for teardown and is still present", "", 1, 0, 1, 0},
      {"any desktop",
       [](FakeLocalProbe& p) {
         p.any = DesktopOwner{":9", "eve"};
       },
       "", "", "a session desktop is still alive on :9 (owner \"eve\")", ":9", 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLocalProbe p;
    c.setup(p);
    auto r = inspectResidue(&p, c.display, c.user, true);
    EXPECT_EQ(r.blocker, c.blocker);
    EXPECT_EQ(r.display, c.foundDisplay);
    EXPECT_EQ(p.displayCalls, c.displayCalls);
    EXPECT_EQ(p.userCalls, c.userCalls);
    EXPECT_EQ(p.jitCalls, c.jitCalls);
    EXPECT_EQ(p.anyCalls, c.anyCalls);
    // residue must reach the same blocker and return it verbatim as a dirty, non-blind verdict.
    auto v = residue(&p, c.display, c.user, true);
    EXPECT_FALSE(v.clean);
    EXPECT_FALSE(v.blind);
    EXPECT_EQ(v.note, c.blocker);
  }
}

// A failing display check adds a note and falls through instead of blocking. With no username the
// owner and JIT checks become notes too, and anyDesktop false leaves three notes and zero checks.
TEST(Residue, DisplayErrorWithoutOwnerFallsBackToAnyDesktop) {
  FakeLocalProbe p;
  p.onDisplay = Fail(Error("boom"));
  auto r = inspectResidue(&p, ":4", "", false);
  EXPECT_THAT(r.notes, ElementsAre("desktop check on :4 skipped: boom",
                                   "desktop check skipped (neither a session handle nor an owner is known)",
                                   "jit account check skipped (username unknown)"));
  // The any-desktop flag is set by residue because the username is empty.
  auto v = residue(&p, ":4", "", true);
  EXPECT_EQ(p.anyCalls, 1);
  EXPECT_TRUE(v.clean);
  EXPECT_THAT(v.note, HasSubstr("no session desktop is alive on this VM"));
}

// A display that answers false marks the desktop as known gone, so the owner lookup is skipped and
// that answer is the single check.
TEST(Residue, DisplayGoneSkipsTheOwnerLookup) {
  FakeLocalProbe p;
  auto r = inspectResidue(&p, ":4", "bob", false);
  EXPECT_EQ(p.userCalls, 0);
  EXPECT_EQ(r.checks, 1);
  EXPECT_EQ(r.notes.front(), "session desktop on :4 is gone");
}

TEST(Residue, BlindVerdicts) {
  {
    FakeLocalProbe p;  // every check errors
    p.onDisplay = Fail(Error("x"));
    p.forUser = Fail(Error("y"));
    p.any = Fail(Error("z"));
    // All three asked questions error and the JIT check is unsupported, so checks stays zero. The
    // notes follow the UNVERIFIED prefix in asking order, joined by "; ".
    auto v = residue(&p, ":1", "bob", false);
    EXPECT_TRUE(v.blind);
    EXPECT_FALSE(v.clean);
    EXPECT_EQ(v.note,
              "VM cleanliness is UNVERIFIED (no residue check could be performed): desktop check on :1 skipped: x; "
              "desktop lookup by owner skipped: y; jit account check skipped: local session probe is not supported "
              "on this OS; any-desktop lookup skipped: z");
  }
  {
    FakeLocalProbe p;
    // The message of an error wrapping the undetermined sentinel is kept in undetermined, and
    // residue returns it as a blind verdict.
    p.jit = Fail(Error::Wrapped("checking bob: VM cleanliness is undetermined", ErrVMCleanlinessUndetermined));
    auto r = inspectResidue(&p, "", "bob", false);
    EXPECT_EQ(r.undetermined, "checking bob: VM cleanliness is undetermined");
    auto v = residue(&p, "", "bob", true);
    EXPECT_EQ(v, (ResidueVerdict{false, true, "checking bob: VM cleanliness is undetermined"}));
  }
  {
    FakeLocalProbe p;
    // Inspection finds no blocker, but a failing LiveSessions turns the verdict blind and carries
    // the probe's message.
    p.live = [] { return Result<std::vector<LocalSession>>(Fail(Error("no /proc"))); };
    auto v = residue(&p, "", "bob", true);
    EXPECT_EQ(v, (ResidueVerdict{false, true, "VM cleanliness is UNVERIFIED (local probe unavailable: no /proc)"}));
  }
  {
    // An unsupported probe is not asked for live sessions.
    FakeLocalProbe p;
    p.supported = false;
    p.live = [] { return Result<std::vector<LocalSession>>(Fail(Error("never"))); };
    EXPECT_TRUE(residue(&p, "", "bob", true).clean);
    EXPECT_EQ(p.liveCalls, 0);
  }
}

TEST(Residue, ServersWithoutIdsKeepTheVMDirtyUntilTheSettleDeadline) {
  FakeLocalProbe p;
  // Two sessions without an id keep the VM dirty but not blind, and the note gives their count.
  p.live = [] { return std::vector<LocalSession>{{.PID = 10}, {.PID = 11}}; };
  auto v = residue(&p, "", "bob", true);
  EXPECT_EQ(v, (ResidueVerdict{false, false,
                               "2 streaming session(s) still running on this VM (session ids are not observable "
                               "here)"}));

  // Servers that carry ids belong to other sessions.
  FakeLocalProbe q;
  // One session carrying an id no longer holds the VM dirty.
  q.live = [] { return std::vector<LocalSession>{{.PID = 10, .SessionID = "other"}}; };
  EXPECT_TRUE(residue(&q, "", "bob", true).clean);

  // The 300 ms context deadline ends the settle loop before its own limit. At a 50 ms poll
  // interval the dirty answer repeats until then, so the final verdict is dirty and carries the
  // waiting note.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto settled = residueSettled(ctx, &p, "", "bob", std::chrono::milliseconds(50), true);
  cancel();
  EXPECT_FALSE(settled.clean);
  EXPECT_FALSE(settled.blind);
  EXPECT_THAT(settled.note, StartsWith("2 streaming session(s) still running"));
  EXPECT_THAT(settled.note, MatchesRegex(".* \\(verdict taken after waiting [0-9.]+m?s for the teardown to finish\\)"));
  // Each pass calls LiveSessions once; at 50 ms apart, at least four passes fit in 300 ms with
  // room for timing slack.
  EXPECT_GE(p.liveCalls, 4);
}

TEST(Residue, SettleStopsAtTheFirstCleanVerdict) {
  FakeLocalProbe p;
  std::atomic<int> n{0};
  // The first two calls report one session without an id; the third reports none.
  p.live = [&] {
    if (n++ < 2) return std::vector<LocalSession>{{.PID = 1}};
    return std::vector<LocalSession>{};
  };
  auto v = residueSettled(Context::Background(), &p, "", "bob", std::chrono::milliseconds(20), true);
  EXPECT_TRUE(v.clean);
  EXPECT_THAT(v.note, HasSubstr("for the teardown to finish)"));
  // Three calls show the loop stopped at the first clean verdict.
  EXPECT_EQ(n.load(), 3);

  // Clean at once: nothing waited, nothing annotated.
  FakeLocalProbe q;
  auto w = residueSettled(Context::Background(), &q, "", "bob", std::chrono::milliseconds(20), true);
  EXPECT_EQ(w.note,
            "no session desktop owned by \"bob\"; jit account check skipped: local session probe is not "
            "supported on this OS");
}

TEST(Residue, AnnotateRoundsToTenMilliseconds) {
  ResidueVerdict v{true, false, "n"};
  // With waited false the note comes back unchanged, however long ago the start was.
  EXPECT_EQ(annotateSettle(v, false, std::chrono::steady_clock::now() - std::chrono::seconds(3)).note, "n");
  auto a = annotateSettle(v, true, std::chrono::steady_clock::now() - std::chrono::milliseconds(1004));
  // 1.004 s (plus the call's own few microseconds) rounds to 1s or 1.01s.
  EXPECT_THAT(a.note, MatchesRegex("n \\(verdict taken after waiting (1s|1\\.01s) for the teardown to finish\\)"));
}

// LiveScan answers one session with id "s" and 3 unreadable, and that answer must win.
// LiveSessions fails here, so any fallback to it would surface as an error.
class ScanOnly : public LocalScanProbe {
 public:
  Result<DesktopOwner> AnySessionDesktop() const override { return DesktopOwner{}; }
  Result<bool> JITAccountLeft(const std::string&) const override { return false; }
  Result<std::vector<LocalSession>> LiveSessions() const override { return Fail(Error("should not be used")); }
  bool Supported() const override { return true; }
  bool TrailingResidue() const override { return true; }
  Result<std::string> XorgDisplayForUser(const std::string&) const override { return std::string(); }
  Result<bool> XorgOnDisplay(const std::string&) const override { return false; }
  Result<LocalScan> LiveScan() const override { return LocalScan{{{.PID = 5, .SessionID = "s"}}, 3}; }
};

// The walk found a candidate it could not inspect; the readable list is empty.
class IncompleteWalk : public LocalScanProbe {
 public:
  Result<DesktopOwner> AnySessionDesktop() const override { return DesktopOwner{}; }
  Result<bool> JITAccountLeft(const std::string&) const override { return false; }
  Result<std::vector<LocalSession>> LiveSessions() const override { return std::vector<LocalSession>{}; }
  bool Supported() const override { return true; }
  bool TrailingResidue() const override { return true; }
  Result<std::string> XorgDisplayForUser(const std::string&) const override { return std::string(); }
  Result<bool> XorgOnDisplay(const std::string&) const override { return false; }
  Result<LocalScan> LiveScan() const override { return LocalScan{{}, 2}; }
};

// An empty readable list alone would pass as clean; the two uninspectable candidates turn the
// verdict blind and are counted in the note.
TEST(Residue, AnIncompleteWalkNeverProvesTheVMClean) {
  IncompleteWalk p;
  auto v = residue(&p, ":1", "bob", true);
  EXPECT_EQ(v, (ResidueVerdict{false, true,
                               "VM cleanliness is UNVERIFIED (the session walk was INCOMPLETE: 2 candidate(s) could "
                               "not be inspected)"}));
}

// liveScan takes LiveScan from a probe that offers it and otherwise wraps LiveSessions with
// Unreadable 0. A LiveSessions error passes through unchanged, and a null probe fails with its own
// message.
TEST(LiveScan, PrefersTheScanAndFallsBackToLiveSessions) {
  ScanOnly s;
  auto scan = liveScan(&s);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->Unreadable, 3);
  ASSERT_EQ(scan->Sessions.size(), 1u);

  FakeLocalProbe p;
  p.live = [] { return std::vector<LocalSession>{{.PID = 7}}; };
  scan = liveScan(&p);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->Unreadable, 0);
  EXPECT_EQ(scan->Sessions.at(0).PID, 7);

  p.live = [] { return Result<std::vector<LocalSession>>(Fail(Error("walk failed"))); };
  EXPECT_EQ(liveScan(&p).error().message(), "walk failed");
  EXPECT_EQ(liveScan(nullptr).error().message(), "local probe not wired");
}

}  // namespace
}  // namespace tq::tqservice
