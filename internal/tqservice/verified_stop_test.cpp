/*
 * Checks StopVerified, ObserveStopped, gone and nothingToStopVerdict against fakes of the
 * streaming service and the local probe. The fixture shortens the budget and poll interval so the
 * waits stay brief, and it captures log output so tests can assert on messages. serverEndsWithStop
 * ties the probe's session list to whether the fake service has accepted a stop, so the local side
 * ends exactly when the stop succeeds. Each test traces one path through preflight, attempts,
 * waiting and residue settling, and its expected evidence strings pin the exact wording of each
 * branch.
 */
#include "internal/tqservice/verified_stop.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/stop_fakes.h"

namespace tq::tqservice {
namespace {

using namespace std::chrono_literals;
using stoptest::FakeProbe;
using stoptest::FakeStopService;
using stoptest::liveSession;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A 2 s budget with 10 ms polls keeps tests fast and still leaves room for several looks; the sink
// records every log call for contains checks.
struct VerifiedStopTest : ::testing::Test {
  VerifiedStopTest() {
    opts.Budget = 2s;
    opts.PollInterval = 10ms;
    opts.Logger = stoptest::captureLogger(sink);
  }
  // One streaming server carrying the session's id that ends once the
  // service has accepted the stop.
  void serverEndsWithStop(std::string display = ":5") {
    // display is captured by value because the closure outlives this call.
    probe.sessions = [this, display] {
      if (svc.stopped()) return std::vector<LocalSession>{};
      return std::vector<LocalSession>{liveSession("S1", display, "alice")};
    };
  }

  std::shared_ptr<stoptest::LogSink> sink = std::make_shared<stoptest::LogSink>();
  FakeStopService svc;
  FakeProbe probe;
  VerifyOptions opts;
  StopRequest req{"S1", "C1", "alice", "dummy"};
};

// Preflight sees the session alive on both sides, and one stop succeeds. The fake service reports
// the session missing after two lookups, and the probe empties once stopped, so gone is met. The
// clean residue check yields verified. The evidence is the two gone notes followed by the residue
// notes, all joined by "; ".
TEST_F(VerifiedStopTest, StopThenGoneAndCleanIsVerified) {
  serverEndsWithStop();
  svc.lookupsUntilGone = 2;  // the service takes a few polls to forget the session
  auto [out, err] = StopVerified(Context::Background(), svc, req, &probe, opts);
  EXPECT_FALSE(err);
  EXPECT_TRUE(out.Stopped);
  EXPECT_EQ(toString(out.Reason), "verified");
  EXPECT_FALSE(out.Escalate);
  EXPECT_EQ(out.Attempts, 1);
  EXPECT_EQ(out.Dialect, "both");
  EXPECT_EQ(out.Display, ":5");
  EXPECT_EQ(out.Evidence,
            "tq-service: missing; /proc: session gone, 0 live session(s) left; session desktop on :5 is gone; "
            "no JIT account is pending cleanup; no session desktop is alive on this VM");
  EXPECT_TRUE(sink->contains("stop: preflight confirms session is alive"));
}

// With the service reporting missing and the probe empty, preflight confirms nothing alive, so no
// /stop is sent. nothingToStopVerdict then proves the clean fake's machine clean.
TEST_F(VerifiedStopTest, NothingAliveSendsNoStop) {
  svc.stateBeforeStop = StateMissing;
  auto [out, err] = StopVerified(Context::Background(), svc, req, &probe, opts);
  EXPECT_FALSE(err);
  EXPECT_EQ(svc.stopCalls(), 0u);
  EXPECT_EQ(toString(out.Reason), "nothing_to_stop");
  EXPECT_FALSE(out.Stopped);
  EXPECT_EQ(out.Evidence,
            "preflight found no live session S1 (tq-service: missing; local probe: 0 live session(s), this one not "
            "among them)");

  // Every residue check skipped on a platform with trailing residue: not proven.
  FakeProbe blind;
  // Every residue check fails on a platform with trailing residue, so no check completes and
  // "nothing to stop" stays unproven. opts.Display supplies ":5" because no local session names a
  // display.
  blind.trailing = true;
  blind.displayAlive = [](const std::string&) -> Result<bool> { return Fail("no X here"); };
  blind.desktopForUser = [](const std::string&) -> Result<std::string> { return Fail("no X here"); };
  blind.jitError = Error("not supported");
  blind.anyDesktop = []() -> Result<DesktopOwner> { return Fail("no X here"); };
  opts.Display = ":5";
  auto [out2, err2] = StopVerified(Context::Background(), svc, req, &blind, opts);
  EXPECT_EQ(toString(out2.Reason), "unknown_tqs_session");
  EXPECT_THAT(out2.Evidence,
              HasSubstr("; VM cleanliness could not be checked: desktop check on :5 skipped: no X here"));
  EXPECT_EQ(svc.stopCalls(), 0u);
}

TEST_F(VerifiedStopTest, OwnedByOtherClientStopsAtOnce) {
  serverEndsWithStop();
  // This reply maps to ErrStopOwnedByOther, which returns after the first attempt without waiting.
  svc.replies = {{428, "owned"}};
  auto [out, err] = StopVerified(Context::Background(), svc, req, &probe, opts);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrStopOwnedByOther));
  EXPECT_EQ(toString(out.Reason), "owned_by_other_client");
  EXPECT_EQ(out.Evidence, "tq-service: session is owned by another clientId");
  EXPECT_EQ(out.Attempts, 1);
  EXPECT_TRUE(out.Escalate);
}

TEST_F(VerifiedStopTest, TransientFailuresRetryWithinTheBudget) {
  // Two transport failures and the session stays: two attempts, the last
  // usable observation as evidence.
  serverEndsWithStop();
  // With 600 ms, the first attempt waits about 300 ms. About 300 ms is then still above minLeft
  // (100 ms, since 5 × 10 ms is below the floor), so a second attempt runs and waits the rest. Its
  // evidence is the last usable observation.
  opts.Budget = 600ms;
  svc.replies = {{0, "timeout"}, {0, "timeout"}};
  auto [out, err] = StopVerified(Context::Background(), svc, req, &probe, opts);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrStopTransport));
  EXPECT_EQ(out.Attempts, 2);
  EXPECT_EQ(toString(out.Reason), "transport");
  EXPECT_TRUE(out.Escalate);
  EXPECT_EQ(out.Evidence, "tq-service still reports running");

  // A capacity refusal, then success on the second attempt.
  FakeStopService svc2;
  // The capacity refusal is retryable and the second call succeeds, so the session goes during the
  // second wait.
  svc2.replies = {{503, "busy"}};
  probe.sessions = [&svc2] {
    return svc2.stopped() ? std::vector<LocalSession>{} : std::vector<LocalSession>{liveSession("S1", ":5")};
  };
  auto start = std::chrono::steady_clock::now();
  auto [out2, err2] = StopVerified(Context::Background(), svc2, req, &probe, opts);
  EXPECT_FALSE(err2);
  EXPECT_EQ(toString(out2.Reason), "verified");
  EXPECT_EQ(out2.Attempts, 2);
  // The first wait is half of the budget, so the retry comes well before its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
}

TEST_F(VerifiedStopTest, ShortBudgetLeavesNoTimeForASecondAttempt) {
  serverEndsWithStop();
  // minLeft is max(500 ms, 100 ms) = 500 ms. The first wait takes about half of the 300 ms, which
  // leaves about 150 ms, below 500 ms. The loop therefore breaks after one attempt, and the reason
  // comes from the capacity error.
  opts.Budget = 300ms;
  opts.PollInterval = 100ms;  // 5 polls need 500 ms, more than is left
  svc.replies = {{503, "busy"}, {200, ""}};
  auto [out, err] = StopVerified(Context::Background(), svc, req, &probe, opts);
  EXPECT_EQ(out.Attempts, 1);
  EXPECT_EQ(toString(out.Reason), "capacity");
  EXPECT_TRUE(out.Escalate);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrStopCapacity));
}

TEST_F(VerifiedStopTest, PermanentRefusalLooksOnce) {
  serverEndsWithStop();
  // A 400 is not retryable, so there is one immediate look, which still shows the session running,
  // and the outcome escalates with reason schema.
  svc.replies = {{400, "bad payload"}};
  auto [out, err] = StopVerified(Context::Background(), svc, req, &probe, opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(toString(out.Reason), "schema");
  EXPECT_TRUE(out.Escalate);
  EXPECT_EQ(out.Attempts, 1);
  EXPECT_EQ(out.Evidence, "tq-service still reports running");

  // The refused stop, yet one look shows the session gone: the residue
  // check decides.
  FakeStopService svc2;
  // The refusal's onStop hook makes the fake report the session missing, so the single look finds
  // it gone, the residue check is clean, and no error is returned.
  svc2.replies = {{403, "no"}};
  svc2.onStop = [&svc2](const StopRequest&) { svc2.stateBeforeStop = StateMissing; };
  probe.sessions = [] { return std::vector<LocalSession>{}; };
  FakeProbe p2;
  p2.sessions = [&svc2] {
    return svc2.stateBeforeStop == StateMissing ? std::vector<LocalSession>{}
                                                : std::vector<LocalSession>{liveSession("S1", ":5")};
  };
  auto [out2, err2] = StopVerified(Context::Background(), svc2, req, &p2, opts);
  EXPECT_FALSE(err2);
  EXPECT_EQ(toString(out2.Reason), "verified");
}

TEST_F(VerifiedStopTest, OnlyLocalEvidenceIsWatchedLocally) {
  // Service unreachable; one streaming server without an id counts as this
  // session and its end is enough.
  svc.statusError = "connection refused";
  std::atomic<bool> stopped{false};
  svc.onStop = [&](const StopRequest&) { stopped = true; };
  probe.sessions = [&] { return stopped ? std::vector<LocalSession>{} : std::vector<LocalSession>{liveSession("")}; };
  auto [out, err] = StopVerified(Context::Background(), svc, req, &probe, opts);
  EXPECT_EQ(toString(out.Reason), "verified") << out.Evidence;
  EXPECT_THAT(out.Evidence, StartsWith("/proc: session gone, 0 live session(s) left; "));

  // Two servers without ids: nothing is confirmed to be this session.
  FakeStopService svc2;
  svc2.statusError = "connection refused";
  // Two anonymous servers are not a single one, so preflight confirms nothing and no stop is sent.
  probe.sessions = [] { return std::vector<LocalSession>{liveSession(""), liveSession("")}; };
  auto [out2, err2] = StopVerified(Context::Background(), svc2, req, &probe, opts);
  EXPECT_EQ(svc2.stopCalls(), 0u);
  EXPECT_EQ(toString(out2.Reason), "unknown_tqs_session");
  EXPECT_EQ(out2.Evidence,
            "preflight found no live session S1 (tq-service: unknown, error: connection refused; local probe: 2 "
            "live session(s), this one not among them)");
}

TEST_F(VerifiedStopTest, GoneButNotCleanIsUnverified) {
  serverEndsWithStop();
  // A desktop that stays alive keeps the residue check dirty until the 700 ms budget ends, which
  // gives unverified, escalation and the warning.
  probe.displayAlive = [](const std::string&) -> Result<bool> { return true; };
  opts.Budget = 700ms;  // the settle phase keeps looking until the budget ends
  auto [out, err] = StopVerified(Context::Background(), svc, req, &probe, opts);
  EXPECT_FALSE(out.Stopped);
  EXPECT_EQ(toString(out.Reason), "unverified");
  EXPECT_TRUE(out.Escalate);
  EXPECT_THAT(out.Evidence, HasSubstr("; the session desktop on :5 is still alive (verdict taken after waiting"));
  EXPECT_TRUE(sink->contains("stop: session process gone but VM is not clean"));

  FakeStopService svc2;
  probe.displayAlive = nullptr;
  probe.sessions = [&svc2] {
    return svc2.stopped() ? std::vector<LocalSession>{} : std::vector<LocalSession>{liveSession("S1", ":5")};
  };
  // With no desktop alive but the JIT state undetermined, the test expects the blind outcome
  // unverified_no_witness.
  probe.jitError = Error::Wrapped("jit state unknown: VM cleanliness is undetermined", ErrVMCleanlinessUndetermined);
  auto [out2, err2] = StopVerified(Context::Background(), svc2, req, &probe, opts);
  EXPECT_EQ(toString(out2.Reason), "unverified_no_witness");
  EXPECT_TRUE(out2.Escalate);
}

TEST_F(VerifiedStopTest, CancellationEndsTheWaitPromptly) {
  serverEndsWithStop();
  // The session never goes, so only the cancel after 100 ms can end the 10 s wait. Finishing under
  // 2 s shows ctx.Done is honoured, and the evidence keeps the last usable observation.
  svc.stateAfterStop = StateRunning;  // never goes
  probe.sessions = [] { return std::vector<LocalSession>{liveSession("S1", ":5")}; };
  opts.Budget = 10s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto [out, err] = StopVerified(ctx, svc, req, &probe, opts);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(out.Stopped);
  EXPECT_TRUE(out.Escalate);
  EXPECT_EQ(out.Evidence, "tq-service still reports running");
}

TEST_F(VerifiedStopTest, ObserveStopped) {
  // Case 1: both sides already show the session gone, and the residue notes use opts.Display ":7".
  svc.stateBeforeStop = StateMissing;
  probe.sessions = [] { return std::vector<LocalSession>{}; };
  opts.Display = ":7";
  auto [stopped, evidence] = ObserveStopped(Context::Background(), svc, req, &probe, opts);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(evidence,
            "tq-service: missing; /proc: session gone, 0 live session(s) left; session desktop on :7 is gone; no "
            "JIT account is pending cleanup; no session desktop is alive on this VM");

  // Case 2: the session stays running until the 150 ms budget ends.
  svc.stateBeforeStop = StateRunning;
  opts.Budget = 150ms;
  auto [stopped2, evidence2] = ObserveStopped(Context::Background(), svc, req, &probe, opts);
  EXPECT_FALSE(stopped2);
  EXPECT_EQ(evidence2, "tq-service still reports running");

  // Gone, but the desktop lives on: the note alone.
  svc.stateBeforeStop = StateMissing;
  probe.displayAlive = [](const std::string&) -> Result<bool> { return true; };
  auto [stopped3, evidence3] = ObserveStopped(Context::Background(), svc, req, &probe, opts);
  EXPECT_FALSE(stopped3);
  EXPECT_THAT(evidence3, StartsWith("the session desktop on :7 is still alive"));
}

// Each observation trips a different rule of gone, in the order that gone checks them.
TEST(GoneTest, RulesInOrder) {
  Observation running;
  running.state = StateRunning;
  running.idsObservable = true;
  EXPECT_EQ(gone(true, true, running).second, "tq-service still reports running");

  Observation local;
  local.state = StateMissing;
  local.idsObservable = true;
  local.foundLocally = true;
  local.live = {liveSession("S1")};
  EXPECT_EQ(gone(true, true, local).second, "streaming-server process for this SESSION_ID is still alive");
  // Not watched locally: the service's word is enough.
  EXPECT_EQ(gone(true, false, local), std::make_pair(true, std::string("tq-service: missing")));

  Observation anon;
  anon.state = StateMissing;
  anon.live = {liveSession(""), liveSession("")};
  EXPECT_EQ(gone(false, true, anon).second,
            "2 streaming session(s) still alive on this VM (session ids are not observable here)");

  // With both sides failing, the service error is reported first whenever the service is watched.
  Observation blind;
  blind.stateErr = Error("refused");
  blind.probeErr = Error("no /proc");
  EXPECT_EQ(gone(true, true, blind).second, "tq-service observer unavailable: refused");
  EXPECT_EQ(gone(false, true, blind).second, "local probe unavailable: no /proc");
}

// Each row feeds nothingToStopVerdict an empty display, username "bob" and evidence "E", then
// checks the reason, escalation, evidence and display it returns. Only the blocker row's residue
// inspection reports a display, ":9", so only that row's Display is non-empty. Every row leaves
// Stopped false.
TEST(NothingToStopVerdictTest, Table) {
  FakeProbe clean;
  FakeProbe dirty;
  dirty.desktopForUser = [](const std::string&) -> Result<std::string> { return std::string(":9"); };
  FakeProbe undetermined;
  undetermined.jitError = Error::Wrapped("VM cleanliness is undetermined", ErrVMCleanlinessUndetermined);
  FakeProbe skippedPlain;  // every check errors, platform without trailing residue
  skippedPlain.desktopForUser = [](const std::string&) -> Result<std::string> { return Fail("x"); };
  skippedPlain.jitError = Error("x");
  skippedPlain.anyDesktop = []() -> Result<DesktopOwner> { return Fail("x"); };

  struct Case {
    const char* name;
    LocalProbe* probe;
    std::vector<LocalSession> live;
    std::optional<Error> liveErr;
    int64_t unreadable;
    std::string reason;
    bool escalate;
    std::string evidence;
    std::string display;
  };
  const std::string ev = "E";
  std::vector<Case> cases = {
      {"live error", &clean, {}, Error("scan failed"), 0, "unknown_tqs_session", false, "E", ""},
      {"live sessions", &clean, {liveSession("X")}, std::nullopt, 0, "unknown_tqs_session", false, "E", ""},
      {"incomplete walk",
       &clean,
       {},
       std::nullopt,
       2,
       "unknown_tqs_session",
       false,
       "E; but the session walk was INCOMPLETE (2 candidate(s) could not be inspected), so 'nothing to stop' is "
       "not proven",
       ""},
      {"blocker",
       &dirty,
       {},
       std::nullopt,
       0,
       "unverified",
       true,
       "E; but the VM is NOT clean: the session desktop on :9 is still alive (owner \"bob\")",
       ":9"},
      {"undetermined",
       &undetermined,
       {},
       std::nullopt,
       0,
       "unknown_tqs_session",
       false,
       "E; but VM cleanliness is undetermined",
       ""},
      {"checked", &clean, {}, std::nullopt, 0, "nothing_to_stop", false, "E", ""},
      {"skipped, no trailing residue", &skippedPlain, {}, std::nullopt, 0, "nothing_to_stop", false, "E", ""},
      {"no probe",
       nullptr,
       {},
       std::nullopt,
       0,
       "unknown_tqs_session",
       false,
       "E; no local probe is wired, VM cleanliness unknown",
       ""},
  };
  for (const auto& c : cases) {
    StopOutcome out = nothingToStopVerdict(c.probe, c.live, c.liveErr, c.unreadable, "", "bob", ev);
    EXPECT_EQ(toString(out.Reason), c.reason) << c.name;
    EXPECT_EQ(out.Escalate, c.escalate) << c.name;
    EXPECT_EQ(out.Evidence, c.evidence) << c.name;
    EXPECT_EQ(out.Display, c.display) << c.name;
    EXPECT_FALSE(out.Stopped) << c.name;
  }
}

}  // namespace
}  // namespace tq::tqservice
