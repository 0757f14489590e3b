/*
 * Tests the stop procedure against a fake stop service and a fake probe. StopFixture builds its
 * SessionStopper lazily on first use, so a test may change the budgets, killer, timers, clock
 * offset or fake replies before its first command. The cases cover the verified path and its
 * cleanup, refusals that never reach the service, the staleness arithmetic, the
 * owned-by-other-client retry, each escalation outcome, a busy slot, command and timer stops that
 * never interleave, and shutdown cancelling a timer stop.
 */
#include "internal/agent/stop_session.h"

#include "internal/agent/stop_wiring.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"
#include "tests/support/stop_fakes.h"
#include "tests/support/wait.h"

namespace tq::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tqservice::LocalSession;
using tqservice::SessionEvent;
using tqservice::stoptest::FakeProbe;
using tqservice::stoptest::FakeStopService;
using tqservice::stoptest::liveSession;

// An agent in miniature: a current session, a probe whose streaming server
// ends once the service accepted a stop, and the stop procedure over them.
struct StopFixture {
  // The current session event is S1 of client C1 for alice on :5. Tests read and reset it to steer
  // resolution.
  StopFixture() {
    SessionEvent ev;
    ev.session_id = "S1";
    ev.client_id = "C1";
    ev.user = "alice";
    ev.display = ":5";
    ev.connected = true;
    current = ev;
    // The probe reports S1 as live until the fake service has accepted a stop, which is how a
    // verified stop comes to see the session end.
    probe.sessions = [this] {
      if (svc->stopped()) return std::vector<LocalSession>{};
      auto s = liveSession("S1", ":5", "alice");
      s.StartedAt = startedAt;
      return std::vector<LocalSession>{s};
    };
  }

  // Deps are copied from the fields on the first call, so fields changed after that call no longer
  // reach the stopper.
  SessionStopper& stopper() {
    if (stopper_) return *stopper_;
    StopDeps d;
    d.sources.currentSession = [this] {
      std::lock_guard lk(mu);
      return current;
    };
    // No persisted identity is ever offered, so the event, the probe and the broker hint are what
    // resolution has to work with.
    d.sources.usableIdentity = [](const std::vector<LocalSession>&, const std::optional<Error>&) {
      return std::optional<PersistedTarget>();
    };
    d.sources.probe = &probe;
    // Mirrors the agent's conditional clear: the current session is reset only when its id
    // matches.
    d.clearSessionIf = [this](const std::string& id) {
      std::lock_guard lk(mu);
      cleared.push_back(id);
      if (current && current->session_id == id) current.reset();
    };
    d.clearIdentity = [this] { identityCleared++; };
    d.brokerClockOffset = [this] { return std::make_pair(offset, measured); };
    d.service = svc;
    d.xorgKiller = killer;
    d.budgets = budgets;
    d.timers = timers;
    d.logger = tqservice::stoptest::captureLogger(sink);
    stopper_.emplace(std::move(d));
    return *stopper_;
  }

  StopCommandResult command(const StopPayload& payload, const Context& ctx = Context::Background()) {
    StopCommandResult r;
    stopper().handleStopSession(ctx, r, "cmd-1", "stop_session", payload);
    return r;
  }

  std::mutex mu;
  std::optional<SessionEvent> current;
  std::vector<std::string> cleared;
  std::atomic<int> identityCleared{0};
  SysTime startedAt = ZeroTime();
  std::chrono::nanoseconds offset{0};
  bool measured = false;
  std::shared_ptr<FakeStopService> svc = std::make_shared<FakeStopService>();
  FakeProbe probe;
  XorgKillerFunc killer;
  // Budgets are far below the defaults so that failing paths end quickly. All five are positive,
  // so withDefaults keeps every one of them.
  StopBudgets budgets{.normal = 1s, .escalating = 500ms, .grace = 10ms, .observe = 500ms, .poll = 10ms};
  SessionTimers* timers = nullptr;
  std::shared_ptr<tqservice::stoptest::LogSink> sink = std::make_shared<tqservice::stoptest::LogSink>();
  std::optional<SessionStopper> stopper_;
};

TEST(StopSessionTest, VerifiedStopForgetsTheSession) {
  StopFixture f;
  SessionTimers timers(tqservice::stoptest::captureLogger(f.sink));
  // Arms a one-hour max-duration timer so the test can check that a verified stop disarms it.
  timers.updatePolicies({{"max_duration", 3600}, {"session_timers_owner", "agent"}});
  timers.onSessionEvent(*f.current);
  ASSERT_TRUE(timers.maxDurationArmed());
  f.timers = &timers;

  auto r = f.command({{"session_id", "broker-1"}});
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.result.dump(), R"({"stop_reason":"verified","stop_verified":true})");
  // The message is the reason followed by the verified stop's evidence.
  EXPECT_THAT(r.message, StartsWith("verified: tq-service: missing; /proc: session gone, 0 live session(s) left; "));
  ASSERT_EQ(f.svc->requests.size(), 1u);
  EXPECT_EQ(f.svc->requests[0].SessionID, "S1");
  EXPECT_EQ(f.svc->requests[0].ClientID, "C1");
  EXPECT_EQ(f.svc->requests[0].Username, "alice");
  EXPECT_EQ(f.svc->requests[0].SessionType, "dummy");
  EXPECT_EQ(f.cleared, std::vector<std::string>{"S1"});
  EXPECT_FALSE(f.current);
  EXPECT_EQ(f.identityCleared, 1);
  EXPECT_FALSE(timers.maxDurationArmed());
  EXPECT_EQ(timers.snapshot().sessionID, "");
  EXPECT_TRUE(f.sink->contains("session stop verified"));
  EXPECT_TRUE(f.sink->contains("stop: target resolved"));
}

TEST(StopSessionTest, RefusalsSendNothing) {
  auto notAfter = [](std::chrono::seconds fromNow) {
    return FormatRFC3339(std::chrono::system_clock::now() + fromNow);
  };
  struct Case {
    const char* name;
    StopPayload payload;
    std::string reason;
    std::string messagePrefix;
  };
  std::vector<Case> cases = {
      {"expired", {{"session_id", "b"}, {"not_after", notAfter(-1s)}}, "expired", "expired: command expired at "},
      {"no session_id, not vm scoped",
       {{"session_id", 5}},
       "schema",
       "schema: stop_session payload has neither session_id nor vm_scoped"},
      {"strict target elsewhere",
       {{"vm_scoped", true}, {"tqs_session_id", "OTHER"}},
       "identity_moved",
       "identity_moved: this VM runs session S1 (source event), not the requested OTHER"},
  };
  for (const auto& c : cases) {
    StopFixture f;
    auto r = f.command(c.payload);
    EXPECT_EQ(r.status, "error") << c.name;
    EXPECT_EQ(r.result["stop_reason"], c.reason) << c.name;
    EXPECT_EQ(r.result["stop_verified"], false) << c.name;
    EXPECT_THAT(r.message, StartsWith(c.messagePrefix)) << c.name;
    EXPECT_EQ(f.svc->stopCalls(), 0u) << c.name;
    // A refusal forgets nothing: the current session is still set.
    EXPECT_TRUE(f.current) << c.name;
  }

  // An unparseable not_after only switches the guard off.
  StopFixture f;
  // "tomorrow" does not parse, so the stop proceeds without the guard.
  auto r = f.command({{"session_id", "b"}, {"not_after", "tomorrow"}});
  EXPECT_EQ(r.result["stop_reason"], "verified");
  EXPECT_TRUE(f.sink->contains("stop: not_after is present but unparseable, the staleness guard is off"));
}

TEST(StopSessionTest, NothingResolvedGivesTheNothingToStopVerdict) {
  StopFixture f;
  // With no event and no live session, nothing can be resolved.
  f.current.reset();
  f.probe.sessions = [] { return std::vector<LocalSession>{}; };
  auto r = f.command({{"vm_scoped", true}});
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.result.dump(), R"({"stop_reason":"nothing_to_stop","stop_verified":false})");
  EXPECT_EQ(r.message,
            "nothing_to_stop: no tq-service session id could be resolved (event/persist//proc/broker hint all empty)");
  EXPECT_EQ(f.svc->stopCalls(), 0u);
}

TEST(StopSessionTest, StaleTargetNote) {
  StopTarget t;
  t.sessionID = "S1";
  t.startedAt = *ParseRFC3339("2026-01-01T12:00:00Z");
  auto ended = [](const char* at) { return StopCommand::decode({{"session_ended_at", at}}); };
  // 100 s before the start is within the 120 s slack of an unmeasured clock.
  EXPECT_FALSE(staleTargetNote(ended("2026-01-01T11:58:20Z"), 0s, false, t));
  // 11:57:50 + 120 s = 11:59:50, which is before the 12:00:00 start, so the note is produced.
  EXPECT_EQ(staleTargetNote(ended("2026-01-01T11:57:50Z"), 0s, false, t).value_or(""),
            "local session S1 started at 2026-01-01T12:00:00Z, more than 2m0s after "
            "session_ended_at=2026-01-01T11:57:50Z (broker clock offset 0s, measured: false)");
  // A measured clock: 5 s slack, and broker time is translated by the offset.
  EXPECT_TRUE(staleTargetNote(ended("2026-01-01T11:59:50Z"), 0s, true, t));
  // An offset of -10 s moves the bound to 12:00:05, past the start.
  EXPECT_FALSE(staleTargetNote(ended("2026-01-01T11:59:50Z"), -10s, true, t));
  // A reconnect after the start is the reference; not_after when no end is given.
  t.connectedAt = *ParseRFC3339("2026-01-01T13:00:00Z");
  // The reference is 13:00 and the bound is 12:30:00 + 5 s, so the reconnect is stale.
  EXPECT_EQ(staleTargetNote(StopCommand::decode({{"not_after", "2026-01-01T12:30:00Z"}}), 0s, true, t).value_or(""),
            "local session S1 was (re)connected at 2026-01-01T13:00:00Z, more than 5s after "
            "not_after=2026-01-01T12:30:00Z (broker clock offset 0s, measured: true)");
  // Without any broker time there is no evidence.
  EXPECT_FALSE(staleTargetNote(StopCommand{}, 0s, true, t));
  // Without a start or connect time there is no evidence either.
  EXPECT_FALSE(staleTargetNote(ended("2026-01-01T11:00:00Z"), 0s, true, StopTarget{}));

  // Through the command: the stop is refused with the note as evidence.
  StopFixture f;
  f.startedAt = std::chrono::system_clock::now();
  // 130 s before the start exceeds the unmeasured 120 s slack; the 100 s case below stays within
  // it.
  auto r = f.command({{"session_id", "b"}, {"session_ended_at", FormatRFC3339(f.startedAt - 130s)}});
  EXPECT_EQ(r.result["stop_reason"], "identity_moved");
  EXPECT_THAT(r.message, HasSubstr("more than 2m0s after session_ended_at="));
  EXPECT_EQ(f.svc->stopCalls(), 0u);
  StopFixture g;
  g.startedAt = std::chrono::system_clock::now();
  r = g.command({{"session_id", "b"}, {"session_ended_at", FormatRFC3339(g.startedAt - 100s)}});
  EXPECT_EQ(r.result["stop_reason"], "verified");
}

TEST(StopSessionTest, OwnedByOtherClientRetriesOnceWithAnotherOwner) {
  StopFixture f;
  // The fake's 428 reply is meant to yield owned_by_other_client on the first request; the
  // broker's C2 hint is then what the retry resolves to.
  f.svc->replies = {{428, "owned"}};
  auto r = f.command({{"session_id", "b"}, {"tqs_client_id", "C2"}});
  EXPECT_EQ(r.result["stop_reason"], "verified");
  ASSERT_EQ(f.svc->requests.size(), 2u);
  EXPECT_EQ(f.svc->requests[0].ClientID, "C1");
  EXPECT_EQ(f.svc->requests[1].ClientID, "C2");
  EXPECT_TRUE(f.sink->contains("stop: session owned by another clientId, retrying with a re-resolved owner"));

  // No other owner known: the refusal stands, no second request.
  StopFixture g;
  // Only the event's C1 is known, so re-resolution finds no other client and the second reply is
  // never asked for.
  g.svc->replies = {{428, "owned"}, {428, "owned"}};
  r = g.command({{"session_id", "b"}});
  EXPECT_EQ(r.result["stop_reason"], "owned_by_other_client");
  EXPECT_EQ(g.svc->stopCalls(), 1u);
}

TEST(StopSessionTest, Escalation) {
  // The service never lets go: the killer takes the display down and the
  // watchdog's reaping is observed.
  StopFixture f;
  std::atomic<bool> killed{false};
  // The service keeps the session running after the stop, so the verified stop fails and
  // escalation starts.
  f.svc->stateAfterStop = tqservice::StateRunning;
  f.probe.sessions = [&] {
    return killed ? std::vector<LocalSession>{} : std::vector<LocalSession>{liveSession("S1", ":5", "alice")};
  };
  std::vector<std::string> killedDisplays;
  // The killer flips both the probe and the service to gone, which is what the watchdog
  // observation then sees.
  f.killer = [&](const std::string& display, std::chrono::nanoseconds grace) {
    killedDisplays.push_back(display);
    EXPECT_EQ(grace, 10ms);
    killed = true;
    std::lock_guard lk(f.svc->mu_);
    f.svc->stateAfterStop = tqservice::StateMissing;
    return KillResult{{1234, 1240}, std::nullopt};
  };
  auto r = f.command({{"session_id", "b"}, {"escalate", true}});
  // The killer's pids appear in the "Xorg signalled" log.
  EXPECT_TRUE(f.sink->contains(R"(pids="[1234 1240]")"));
  EXPECT_EQ(killedDisplays, std::vector<std::string>{":5"});
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.result["stop_reason"], "verified");
  EXPECT_THAT(r.message, StartsWith("verified: escalation (Xorg killed, watchdog reaped): tq-service: missing"));
  EXPECT_TRUE(f.sink->contains("stop: ESCALATING"));

  // A killer that fails (as on Windows): the error ends the evidence.
  StopFixture g;
  g.svc->stateAfterStop = tqservice::StateRunning;
  g.probe.sessions = [] { return std::vector<LocalSession>{liveSession("S1", ":5", "alice")}; };
  g.killer = [](const std::string&, std::chrono::nanoseconds) {
    return KillResult{{}, tqservice::ErrLocalProbeUnsupported};
  };
  r = g.command({{"session_id", "b"}, {"escalate", true}});
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.result["stop_reason"], "unverified");
  EXPECT_THAT(r.message, EndsWith("; escalation failed: local session probe is not supported on this OS"));

  // No Xorg serves the display: nothing is killed, so even a session that
  // then goes away is not credited to an escalation.
  StopFixture n;
  n.svc->stateAfterStop = tqservice::StateRunning;
  n.probe.sessions = [] { return std::vector<LocalSession>{liveSession("S1", ":5", "alice")}; };
  // The service reports missing after the call, yet with no pids the stop must stay unverified.
  n.killer = [&](const std::string&, std::chrono::nanoseconds) {
    std::lock_guard lk(n.svc->mu_);
    n.svc->stateAfterStop = tqservice::StateMissing;
    return KillResult{};
  };
  r = n.command({{"session_id", "b"}, {"escalate", true}});
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.result["stop_reason"], "unverified");
  EXPECT_THAT(r.message, EndsWith("; escalation: no Xorg on display :5, nothing killed"));
  EXPECT_FALSE(n.sink->contains("Xorg signalled"));

  // Nothing to stop is never escalated.
  StopFixture h;
  // With no event, an already missing service and no live session, the outcome is nothing_to_stop,
  // and the killer must not be called.
  h.current.reset();
  h.svc->stateBeforeStop = tqservice::StateMissing;
  h.probe.sessions = [] { return std::vector<LocalSession>{}; };
  bool called = false;
  h.killer = [&](const std::string&, std::chrono::nanoseconds) {
    called = true;
    return KillResult{};
  };
  r = h.command({{"session_id", "b"}, {"tqs_session_id", "S1"}, {"escalate", true}});
  EXPECT_EQ(r.result["stop_reason"], "nothing_to_stop");
  EXPECT_EQ(r.status, "error");
  EXPECT_FALSE(called);
}

TEST(StopSessionTest, ABusySlotIsReportedAsTransport) {
  StopFixture f;
  // The first stop's reply is delayed 400 ms, so it holds the slot.
  f.svc->replies = {{200, "", 400ms}};  // the first stop holds the slot a while
  std::thread first([&] { (void)f.command({{"session_id", "b"}}); });
  ASSERT_TRUE(WaitUntil([&] { return f.svc->stopCalls() > 0; }));
  // The second command's context ends after 100 ms, well before kSlotWait, so the slot wait gives
  // up.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto r = f.command({{"session_id", "b"}}, ctx);
  cancel();
  first.join();
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.result["stop_reason"], "transport");
  EXPECT_EQ(r.message, "transport: another stop procedure for this VM is still running");
}

// A command and a timer stop at once: the second waits for the slot, and the
// service never sees the two procedures interleave.
TEST(StopSessionTest, CommandAndTimerStopsNeverInterleave) {
  StopFixture f;
  std::mutex seqMu;
  std::vector<std::thread::id> callers;
  ManualClock clock;
  std::atomic<bool> advanced{false};
  f.svc->replies = {{200, "", 150ms}};
  // Advancing the clock once, during the command's first call to the service, makes the one-second
  // timer fire while the slot is held.
  f.svc->onStop = [&](const tqservice::StopRequest&) {
    {
      std::lock_guard lk(seqMu);
      callers.push_back(std::this_thread::get_id());
    }
    // The timer falls due while the command's stop is with the service.
    if (!advanced.exchange(true)) clock.Advance(1s);
  };
  // Probe calls are recorded too, so the probe's reads count toward each procedure's block.
  f.probe.sessions = [&] {
    std::lock_guard lk(seqMu);
    callers.push_back(std::this_thread::get_id());
    if (f.svc->stopped()) return std::vector<LocalSession>{};
    return std::vector<LocalSession>{liveSession("S1", ":5", "alice")};
  };
  std::atomic<int> timerStops{0};
  SessionTimers timers(tqservice::stoptest::captureLogger(f.sink), nullptr, clock);
  f.timers = &timers;
  SessionStopper& stopper = f.stopper();
  timers.setOnFire([&](const std::string& reason, const TimerSnapshot& snap) {
    stopper.stopByTimer(Context::Background(), reason, snap);
    timerStops++;
  });
  timers.updatePolicies({{"max_duration", 1}, {"session_timers_owner", "agent"}});
  timers.onSessionEvent(*f.current);

  auto r = f.command({{"session_id", "b"}});
  EXPECT_EQ(r.result["stop_reason"], "verified");
  EXPECT_TRUE(advanced);
  ASSERT_TRUE(WaitUntil([&] { return timerStops > 0; }));
  EXPECT_EQ(timerStops, 1);
  // Calls of one procedure form one block: once a thread's block ends, it
  // never resumes.
  std::lock_guard lk(seqMu);
  // Collapses consecutive calls from the same thread into blocks. At most two blocks means neither
  // procedure resumed after the other had started.
  std::vector<std::thread::id> blocks;
  for (auto id : callers) {
    if (blocks.empty() || blocks.back() != id) blocks.push_back(id);
  }
  EXPECT_LE(blocks.size(), 2u);
  EXPECT_TRUE(f.sink->contains("session timer fired, stopping session"));
}

TEST(StopSessionTest, TimerStopUsesAStrictPayloadAndClearsTheTimers) {
  StopFixture f;
  ManualClock clock;
  SessionTimers timers(tqservice::stoptest::captureLogger(f.sink), nullptr, clock);
  f.timers = &timers;
  SessionStopper& stopper = f.stopper();
  timers.setOnFire([&](const std::string& reason, const TimerSnapshot& snap) {
    stopper.stopByTimer(Context::Background(), reason, snap);
  });
  // A two-second reconnect timeout is armed by the disconnect event below, and advancing the clock
  // by 2 s fires it as disconnect_timeout.
  timers.updatePolicies({{"reconnect_timeout", 2}, {"session_timers_owner", "agent"}});
  timers.onSessionEvent(*f.current);
  SessionEvent gone = *f.current;
  gone.connected = false;
  timers.onSessionEvent(gone);
  clock.Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return f.sink->contains("session stopped by agent timer"); }));
  EXPECT_TRUE(f.sink->contains("reason=disconnect_timeout"));
  ASSERT_EQ(f.svc->stopCalls(), 1u);
  EXPECT_EQ(f.svc->requests[0].SessionID, "S1");
  // The verified timer stop cleared the timers' session and disarmed the disconnect timer.
  EXPECT_EQ(timers.snapshot().sessionID, "");
  EXPECT_FALSE(timers.disconnectArmed());
}

// A timer stop against a stuck server: shutdown ends it at once instead of
// letting it run out its own budget.
TEST(StopSessionTest, ShutdownCancelsATimerStop) {
  auto svc = std::make_shared<FakeStopService>();
  // The service's reply is delayed 60 s, so the timer stop is stuck inside the service call.
  svc->replies = {{200, "", 60s}};
  auto probe = std::make_shared<FakeProbe>();
  probe->sessions = [] { return std::vector<LocalSession>{liveSession("S1", ":5", "alice")}; };
  auto session = std::make_shared<SessionState>("");
  SessionEvent ev;
  ev.session_id = "S1";
  ev.client_id = "C1";
  ev.user = "alice";
  ev.display = ":5";
  ev.connected = true;
  session->setSession(ev);
  ManualClock clock;
  auto wiring = std::make_unique<SessionStopService>(
      SessionStopService::Options{.session = session, .service = svc, .probe = probe, .clock = &clock});
  wiring->updatePolicies({{"max_duration", 1}, {"session_timers_owner", "agent"}});
  wiring->onSessionEvent(ev);
  // Advancing one second fires max_duration, whose stop then waits on the stuck reply.
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return svc->stopCalls() > 0; }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  wiring->stopTimers();
  wiring.reset();  // joins the timer's task
  // Teardown has to return in under 5 s, which is far less than the stuck reply's 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace tq::agent
