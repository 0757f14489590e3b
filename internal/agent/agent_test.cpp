/*
 * Exercises the agent's heartbeat cycle, its queue of command results, command dispatch under
 * agent policy, beat scheduling, policy application, config sync and manifest handling, using
 * in-memory fakes for the broker, credential store and event listener. Fixture wires these fakes
 * into Deps together with a manual clock that moves only when a test advances it, and a log
 * capture whose text the tests search. A test either drives single cycles by calling
 * handleHeartbeat through access(*a), or runs Run on its own thread with a cancellable context,
 * polls with WaitUntil, then cancels and joins. FakeBroker records each request under its mutex
 * and runs an optional duringCall hook between recording and replying, so a test can act while an
 * exchange is in flight.
 */
#include "internal/agent/agent.h"
#include "internal/agent/agent_test_access.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"

namespace tq::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Broker double whose fields tests set directly to script replies; the recorded requests and
// config revisions are what most assertions inspect.
class FakeBroker final : public BrokerAPI {
 public:
  // The request is stored before the down flag is checked, so failed attempts also appear in
  // requests() and shift the indices that tests use for later successful beats.
  Result<broker::HeartbeatResponse> Heartbeat(const Context&, const broker::HeartbeatRequest& req) override {
    // The hook is copied under the lock and called after releasing it, so a hook may call back
    // into the agent or clear duringCall itself without deadlocking on mu.
    std::function<void()> during;
    {
      std::lock_guard lk(mu);
      sent.push_back(req);
      during = duringCall;
    }
    if (during) during();
    std::lock_guard lk(mu);
    if (down) return Fail("sending heartbeat: connection refused");
    // Replies are consumed front-first; once the list is used up every further beat gets an empty
    // default response.
    if (replies.empty()) return broker::HeartbeatResponse{};
    auto r = replies.front();
    replies.erase(replies.begin());
    return r;
  }
  // Records the revision the agent holds; without a scripted reply it echoes that revision with no
  // config, which the agent sees as nothing new.
  Result<ConfigFetch> GetConfig(const Context&, int64_t rev) override {
    std::lock_guard lk(mu);
    configCalls.push_back(rev);
    return configReply ? *configReply : ConfigFetch{std::nullopt, rev};
  }
  void SetJWT(const std::string& t) override {
    std::lock_guard lk(mu);
    jwt = t;
  }
  std::pair<Duration, bool> ClockOffset() const override { return {0ns, false}; }

  // Returns a copy so the test can inspect requests while the agent thread keeps appending.
  std::vector<broker::HeartbeatRequest> requests() {
    std::lock_guard lk(mu);
    return sent;
  }

  std::mutex mu;
  bool down = false;
  std::vector<broker::HeartbeatResponse> replies;
  std::vector<broker::HeartbeatRequest> sent;
  std::function<void()> duringCall;
  std::optional<ConfigFetch> configReply;
  std::vector<int64_t> configCalls;
  std::string jwt;
};

// Store double where Load hands back the current credentials and SaveIfCurrent always succeeds,
// counting the write and replacing creds, so tests check persistence through saves and creds.
class FakeStore final : public CredentialStore {
 public:
  Result<enrollment::Credentials> Load() override {
    std::lock_guard lk(mu);
    return creds;
  }
  Status SaveIfCurrent(const enrollment::Credentials& c) override {
    std::lock_guard lk(mu);
    ++saves;
    creds = c;
    return Ok();
  }
  std::mutex mu;
  // Start-up credentials; the token here is what the cancelled-run test expects the agent to pass
  // to the broker via SetJWT.
  enrollment::Credentials creds{.AgentID = "agent-1", .JWT = "tok", .ServerURL = "http://b"};
  int saves = 0;
};

// Listener double: Start either fails at once with a bind error or blocks until the context ends,
// like a listener serving until shutdown.
class FakeListener final : public EventListener {
 public:
  Status Start(const Context& ctx) override {
    if (fail) return Fail("listen tcp 127.0.0.1:1: bind: address already in use");
    ctx.Wait();
    return Ok();
  }
  Channel<tqservice::SessionEvent>& Events() override { return events; }
  bool fail = false;
  // Capacity 64, so TrySend is refused while the agent is behind; the flood test counts only
  // accepted events.
  Channel<tqservice::SessionEvent> events{64};
};

struct Fixture {
  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<log::Capture> logs = std::make_shared<log::Capture>();
  std::shared_ptr<log::LevelVar> level = std::make_shared<log::LevelVar>(log::Level::Debug);
  ManualClock clock;  // stands still unless a test moves it
  Deps deps;

  // The logger writes text into the capture at the level held by level, which starts at Debug; a
  // policy that changes the level therefore changes what later assertions can find.
  Fixture() {
    deps.options.version = "1.0.0";
    deps.options.clock = &clock;
    deps.broker = broker;
    deps.credentials = store;
    deps.levelVar = level;
    log::HandlerOptions ho;
    ho.level = level;
    deps.logger = log::Logger(log::NewTextHandler(logs, ho));
  }
  // Deps is read when make is called, so each test sets deps fields first and builds the agent
  // afterwards.
  std::unique_ptr<Agent> make() { return Agent::New(deps); }
};

broker::CommandResult result(std::string id) { return {.command_id = std::move(id), .status = "success"}; }

// Keeps queue order, letting tests compare both delivery order and membership.
std::vector<std::string> ids(const std::vector<broker::CommandResult>& rs) {
  std::vector<std::string> out;
  for (auto& r : rs) out.push_back(r.command_id);
  return out;
}

// A connected session event yields "streaming" even when the local probe failed, and a
// non-connected event yields "idle"; with no event only live local sessions give
// "session_observed", while an error or no sessions give "unknown".
TEST(AgentCoreStatus, Table) {
  tqservice::SessionEvent connected{.connected = true, .session_id = "s"};
  tqservice::SessionEvent idle{.session_id = "s"};
  LocalObservation failed{.err = Error("no probe")};
  LocalObservation none{};
  LocalObservation some{.live = {LocalSession{.PID = 1}}};
  EXPECT_EQ(determineTQCoreStatus(connected, failed), "streaming");
  EXPECT_EQ(determineTQCoreStatus(idle, some), "idle");
  EXPECT_EQ(determineTQCoreStatus(std::nullopt, failed), "unknown");
  EXPECT_EQ(determineTQCoreStatus(std::nullopt, none), "unknown");
  EXPECT_EQ(determineTQCoreStatus(std::nullopt, some), "session_observed");
}

// Three failed beats each log "heartbeat failed" and keep every queued result; the first
// successful beat carries c1, c2, c3 in append order and the next carries none, so each result is
// delivered exactly once.
TEST(AgentResults, BrokerDownThenUpDeliversAllInOrderOnce) {
  Fixture f;
  auto a = f.make();
  a->appendResult(result("c1"));
  f.broker->down = true;
  access(*a).handleHeartbeat(Context::Background());
  a->appendResult(result("c2"));
  access(*a).handleHeartbeat(Context::Background());
  a->appendResult(result("c3"));
  access(*a).handleHeartbeat(Context::Background());
  EXPECT_EQ(f.logs->count("msg=\"heartbeat failed\""), 3u);
  EXPECT_EQ(access(*a).snapshotResults().size(), 3u);

  f.broker->down = false;
  access(*a).handleHeartbeat(Context::Background());
  access(*a).handleHeartbeat(Context::Background());
  auto reqs = f.broker->requests();
  // Three failed attempts plus two successful ones, making index 3 the first successful beat.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(ids(reqs[3].command_results), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_TRUE(reqs[4].command_results.empty());
  EXPECT_TRUE(access(*a).snapshotResults().empty());
}

// r4 is appended while the first exchange is in flight; after success only the three results that
// were sent are removed, so r4 stays queued and goes out with the next beat. The hook clears
// itself so only the first exchange appends.
TEST(AgentResults, ResultAppendedDuringExchangeSurvives) {
  Fixture f;
  auto a = f.make();
  for (auto id : {"r1", "r2", "r3"}) a->appendResult(result(id));
  f.broker->duringCall = [&] {
    a->appendResult(result("r4"));
    f.broker->duringCall = nullptr;
  };
  access(*a).handleHeartbeat(Context::Background());
  EXPECT_EQ(ids(access(*a).snapshotResults()), (std::vector<std::string>{"r4"}));
  access(*a).handleHeartbeat(Context::Background());
  EXPECT_EQ(ids(f.broker->requests()[1].command_results), (std::vector<std::string>{"r4"}));
}

// removeSentResults drops from the front of the queue: zero changes nothing, one drops "a", and a
// count past the end (10 with two left) empties it; an empty queue is accepted too.
TEST(AgentResults, RemoveSentResultsBounds) {
  Fixture f;
  auto a = f.make();
  access(*a).removeSentResults(3);  // empty queue
  for (auto id : {"a", "b", "c"}) a->appendResult(result(id));
  access(*a).removeSentResults(0);
  EXPECT_EQ(access(*a).snapshotResults().size(), 3u);
  access(*a).removeSentResults(1);
  EXPECT_EQ(ids(access(*a).snapshotResults()), (std::vector<std::string>{"b", "c"}));
  access(*a).removeSentResults(10);
  EXPECT_TRUE(access(*a).snapshotResults().empty());
}

// Payload defaults to an empty JSON object, matching commands that carry no arguments.
broker::AgentCommand cmd(std::string id, std::string type, JsonMap payload = JsonMap::object()) {
  return {.id = std::move(id), .type = std::move(type), .payload = std::move(payload)};
}

TEST(AgentDispatch, CommandTable) {
  Fixture f;
  int restarts = 0;
  Status restartResult = Ok();
  std::vector<std::string> stops, diags;
  // Counts restarts, checks that the agent bounds the restart with a deadline, and returns
  // restartResult, which the test swaps to a failure before command 12.
  f.deps.restartTQService = [&](const Context& ctx) {
    ++restarts;
    EXPECT_TRUE(ctx.Deadline().has_value());
    return restartResult;
  };
  // Records each stop by command type and sets the message that the expected table looks for.
  struct Stops final : SessionStop {
    std::vector<std::string>& seen;
    explicit Stops(std::vector<std::string>& s) : seen(s) {}
    void stopSession(const Context&, broker::CommandResult& r, const broker::AgentCommand& c) override {
      seen.push_back(c.type);
      r.message = "stopped";
    }
    void updatePolicies(const JsonMap&) override {}
    void onSessionEvent(const tqservice::SessionEvent&) override {}
    void sessionDropped(const std::string&) override {}
    void stopTimers() override {}
  };
  std::vector<DiagnosticsRunner::Done> diagDone;
  // Keeps each Done callback uncalled, so a started collection stays in progress until the test
  // finishes it; returning true reports that it started.
  struct Diags final : DiagnosticsRunner {
    std::vector<std::string>& seen;
    std::vector<Done>& done;
    Diags(std::vector<std::string>& s, std::vector<Done>& d) : seen(s), done(d) {}
    bool start(const Context&, const broker::AgentCommand&, const std::string& b, Done d) override {
      seen.push_back(b);
      done.push_back(std::move(d));
      return true;
    }
  };
  f.deps.sessionStop = std::make_shared<Stops>(stops);
  f.deps.diagnostics = std::make_shared<Diags>(diags, diagDone);
  auto a = f.make();
  auto ctx = Context::Background();

  // Defaults: restart and diagnostics refused, stops allowed.
  access(*a).handleCommand(ctx, cmd("1", "restart_tq_service"));
  // Rejected under default policy, yet its result still names bundle "b1", as the check on
  // got[1].result shows.
  access(*a).handleCommand(ctx, cmd("2", "collect_diagnostics", {{"bundle_id", "b1"}}));
  access(*a).handleCommand(ctx, cmd("3", "stop_session"));
  // Only acknowledged, with a message saying that policies arrive via heartbeat.
  access(*a).handleCommand(ctx, cmd("4", "apply_policies"));
  access(*a).handleCommand(ctx, cmd("5", "reboot"));
  // Rejected commands never reach the restart hook.
  EXPECT_EQ(restarts, 0);

  // allow_service_restart is given as the string "true" and is still honoured, since command 11
  // later succeeds.
  access(*a).applyAgentPolicies(JsonMap{{"allow_logoff", false},
                                        {"allow_stop_session", true},
                                        {"allow_diagnostics", true},
                                        {"allow_service_restart", "true"}});
  // Rejected with the bare policy message, naming no key. Across the whole test exactly one
  // "command rejected by agent policy" log line is expected.
  access(*a).handleCommand(ctx, cmd("6", "logoff"));
  access(*a).handleCommand(ctx, cmd("7", "stop_session"));
  // A numeric bundle_id is answered as missing, so the id must be a string.
  access(*a).handleCommand(ctx, cmd("8", "collect_diagnostics", {{"bundle_id", 42}}));
  // Command 9 starts a collection and queues nothing yet; command 10 for the same bundle is
  // answered "already in progress" without reaching the runner, so diags holds "b2" once.
  access(*a).handleCommand(ctx, cmd("9", "collect_diagnostics", {{"bundle_id", "b2"}}));
  access(*a).handleCommand(ctx, cmd("10", "collect_diagnostics", {{"bundle_id", "b2"}}));
  access(*a).handleCommand(ctx, cmd("11", "restart_tq_service"));
  // The failure text is queued with a "restart_tq_service: " prefix as an "error" result.
  restartResult = Fail("waiting for veltano-service to stop: context deadline exceeded");
  access(*a).handleCommand(ctx, cmd("12", "restart_tq_service"));

  // Expected results in queue order; command 9 has no entry because its result arrives only
  // through Done.
  struct Want {
    const char* id;
    const char* status;
    const char* message;
  } want[] = {
      {"1", "rejected", "disabled by agent policy (allow_service_restart=false)"},
      {"2", "rejected", "disabled by agent policy (allow_diagnostics=false)"},
      {"3", "success", "stopped"},
      {"4", "success", "ack (policies delivered via heartbeat)"},
      {"5", "error", "unknown command type: reboot"},
      {"6", "rejected", "disabled by agent policy"},
      {"7", "success", "stopped"},
      {"8", "error", "collect_diagnostics: missing bundle_id in payload"},
      // 9 started a collection and queued nothing.
      {"10", "success", "collection already in progress for this bundle"},
      {"11", "success", "tq-service restarted"},
      {"12", "error", "restart_tq_service: waiting for veltano-service to stop: context deadline exceeded"},
  };
  auto got = access(*a).snapshotResults();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].command_id, want[i].id);
    EXPECT_EQ(got[i].status, want[i].status) << want[i].id;
    EXPECT_EQ(got[i].message, want[i].message) << want[i].id;
  }
  // Rejected diagnostics carry a structured result with bundle_id, status and error, besides the
  // message.
  EXPECT_EQ(got[1].result, (JsonMap{{"bundle_id", "b1"},
                                    {"status", "rejected"},
                                    {"error", "disabled by agent policy (allow_diagnostics=false)"}}));
  // Index 8 is command 10, because command 9 queued nothing.
  EXPECT_EQ(got[8].result, (JsonMap{{"bundle_id", "b2"}}));
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(stops, (std::vector<std::string>{"stop_session", "stop_session"}));
  EXPECT_EQ(diags, (std::vector<std::string>{"b2"}));
  EXPECT_EQ(f.logs->count("command rejected by agent policy"), 1u);

  // The claim lasts until the collection queued its result; then the id is free again.
  ASSERT_EQ(diagDone.size(), 1u);
  broker::CommandResult finished;
  finished.command_id = "9";
  finished.status = "success";
  // Calling Done appends command 9's result to the end of the queue and frees bundle "b2", so
  // command 13 starts a second collection.
  diagDone[0](finished);
  got = access(*a).snapshotResults();
  ASSERT_EQ(got.size(), std::size(want) + 1);
  EXPECT_EQ(got.back().command_id, "9");
  access(*a).handleCommand(ctx, cmd("13", "collect_diagnostics", {{"bundle_id", "b2"}}));
  EXPECT_EQ(diags, (std::vector<std::string>{"b2", "b2"}));
}

// Commands in the start-up reply make the agent queue exactly one extra beat, which carries both
// results; cancelling then sends the offline heartbeat, for three requests in total.
TEST(AgentDispatch, ReplyCommandsRequestOneExtraBeat) {
  Fixture f;
  broker::HeartbeatResponse r;
  r.commands = {cmd("a", "apply_policies"), cmd("b", "apply_policies")};
  f.broker->replies = {r};
  auto a = f.make();
  // Run gets its own copy of the context, and cancel ends it from the test thread.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { EXPECT_TRUE(a->Run(ctx).has_value()); });
  // With the clock standing still no tick comes, and the beat queued by the
  // first reply is the only one: once its results are gone, nothing is left.
  ASSERT_TRUE(WaitUntil([&] { return f.broker->requests().size() >= 2 && access(*a).snapshotResults().empty(); }));
  cancel();
  t.join();
  auto reqs = f.broker->requests();
  // start-up cycle, one extra beat carrying both results, offline heartbeat
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(ids(reqs[1].command_results), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reqs[2].tq_core_status, "unknown");
  EXPECT_TRUE(access(*a).snapshotResults().empty());
}

// A reply with a flood of commands used to queue them all; the first 256
// run and the rest are answered "error" unrun.
TEST(AgentDispatch, CommandsPerReplyAreCapped) {
  // kMaxCommandsPerReply + 4 commands arrive in one reply; the first kMaxCommandsPerReply run and
  // log "received command", the last four are answered "error" unrun with the 256-command message,
  // and "too many commands" is logged once.
  Fixture f;
  broker::HeartbeatResponse r;
  for (size_t i = 0; i < kMaxCommandsPerReply + 4; ++i)
    r.commands.push_back(cmd(fmt::format("c{}", i), "apply_policies"));
  f.broker->replies = {r};
  auto a = f.make();
  access(*a).handleHeartbeat(Context::Background());
  auto got = access(*a).snapshotResults();
  ASSERT_EQ(got.size(), kMaxCommandsPerReply + 4);
  EXPECT_EQ(got[kMaxCommandsPerReply - 1].status, "success");
  for (size_t i = kMaxCommandsPerReply; i < got.size(); ++i) {
    EXPECT_EQ(got[i].command_id, fmt::format("c{}", i));
    EXPECT_EQ(got[i].status, "error");
    EXPECT_EQ(got[i].message, "not run: more than 256 commands in one heartbeat reply");
  }
  EXPECT_EQ(f.logs->count("received command"), kMaxCommandsPerReply);
  EXPECT_EQ(f.logs->count("too many commands"), 1u);
}

// requestBeat drops a kick within 5 s of the last accepted one, and the beat slot holds a single
// kick, so the kick at t=6 s is dropped while the t=0 kick is still queued. Once Run drains the
// slot, a kick at t=6 s is accepted, and one at t=7 s is debounced again. Total: start-up, queued,
// accepted, offline = 4.
TEST(AgentBeat, RequestBeatDebounce) {
  Fixture f;
  broker::HeartbeatResponse none;
  auto a = f.make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Observe the beat channel through Run: count regular cycles.
  a->requestBeat();  // t=0 queued
  f.clock.Advance(1s);
  a->requestBeat();  // within 5 s: dropped
  f.clock.Advance(5s);
  a->requestBeat();  // 6 s after the first but the slot is still full: dropped
  std::atomic<int> beats{0};
  // Counted in the broker hook, so every heartbeat counts, including the offline one sent at
  // cancel.
  f.broker->duringCall = [&] { ++beats; };
  std::thread t([&, ctx = ctx] { (void)a->Run(ctx); });
  // First cycle at start plus exactly one queued beat (the slot holds one; the
  // clock stands still, so no tick).
  ASSERT_TRUE(WaitUntil([&] { return beats >= 2; }));
  EXPECT_EQ(beats.load(), 2);
  a->requestBeat();  // slot empty again and >5 s since the last kick
  ASSERT_TRUE(WaitUntil([&] { return beats >= 3; }));
  EXPECT_EQ(beats.load(), 3);
  f.clock.Advance(1s);
  a->requestBeat();  // debounced
  // Nothing to wait for but the run loop reacting to a queued beat.
  EXPECT_FALSE(WaitUntil([&] { return beats > 3; }, 100ms));
  cancel();
  t.join();
  EXPECT_EQ(beats.load(), 4);  // + offline heartbeat
}

// Period 30 s. The second beat hangs on holdNext while the clock jumps to 125 s, passing the ticks
// at 60, 90 and 120 s; after release only one catch-up beat follows. The schedule stays on its 30
// s grid: nothing at 149 s, a beat at 150 s. A 60 s policy applied at 150 s gives nothing at 180 s
// and a beat at 210 s, then the offline beat makes 6.
TEST(AgentBeat, TickerBeatsEveryPeriodOfTheClock) {
  Fixture f;
  f.deps.options.heartbeatInterval = 30s;
  std::atomic<int> beats{0};
  std::atomic<bool> holdNext{false}, release{false};
  f.broker->duringCall = [&] {
    ++beats;
    // Only the first beat after holdNext is set blocks, busy-waiting until release.
    if (holdNext.exchange(false))
      while (!release) std::this_thread::sleep_for(1ms);
  };
  auto a = f.make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { (void)a->Run(ctx); });
  ASSERT_TRUE(WaitUntil([&] { return beats >= 1; }));  // the start-up cycle; the schedule starts
  holdNext = true;
  f.clock.Advance(30s);
  ASSERT_TRUE(WaitUntil([&] { return beats >= 2; }));
  // Three ticks pass while that beat hangs: one beat follows, not a burst,
  // and the schedule keeps its phase (next tick at 150 s).
  f.clock.Advance(95s);
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return beats >= 3; }));
  // Waits until the run loop has a pending wait on the manual clock, so the following Advance is
  // not issued before the loop re-arms.
  ASSERT_TRUE(f.clock.AwaitPending(1));
  f.clock.Advance(24s);
  EXPECT_FALSE(WaitUntil([&] { return beats > 3; }, 100ms));
  f.clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return beats >= 4; }));
  // A policy period takes effect from the change.
  access(*a).applyAgentPolicies(JsonMap{{"heartbeat_interval_sec", 60}});
  ASSERT_TRUE(f.clock.AwaitPending(1));
  f.clock.Advance(30s);
  EXPECT_FALSE(WaitUntil([&] { return beats > 4; }, 100ms));
  f.clock.Advance(30s);
  ASSERT_TRUE(WaitUntil([&] { return beats >= 5; }));
  cancel();
  t.join();
  EXPECT_EQ(beats.load(), 6);  // + offline heartbeat
}

// With the context already cancelled Run skips the start-up cycle and sends only the offline
// heartbeat: statuses "unknown", no queued results, readiness false with reason "agent_stopping",
// local streams not observed, and the stored token handed to the broker.
TEST(AgentRun, CancelledContextSendsOnlyOfflineHeartbeat) {
  Fixture f;
  auto a = f.make();
  a->appendResult(result("queued"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ASSERT_TRUE(a->Run(ctx).has_value());
  auto reqs = f.broker->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].tq_service_status, "unknown");
  EXPECT_EQ(reqs[0].tq_core_status, "unknown");
  EXPECT_TRUE(reqs[0].command_results.empty());
  ASSERT_TRUE(reqs[0].desktop_readiness.has_value());
  EXPECT_EQ((*reqs[0].desktop_readiness)["ready"], false);
  EXPECT_EQ((*reqs[0].desktop_readiness)["reasons"], JsonMap::array({"agent_stopping"}));
  ASSERT_TRUE(reqs[0].local_streams.has_value());
  EXPECT_FALSE(reqs[0].local_streams->observed);
  EXPECT_FALSE(reqs[0].local_streams->sessions.has_value());
  EXPECT_EQ(f.broker->jwt, "tok");
  EXPECT_THAT(f.logs->text(), HasSubstr("msg=\"shutting down agent\""));
}

// Zero or negative configured periods fall back to 30 s, a positive one is used as is, and a
// persisted heartbeat_interval_sec overrides the configured value. Restoring at Run start writes
// nothing back to the store.
TEST(AgentRun, PeriodFromConfigOrPersistedPolicy) {
  struct Case {
    Duration configured;
    std::optional<JsonMap> persisted;
    Duration want;
  } cases[] = {
      {0s, std::nullopt, 30s},
      {-5s, std::nullopt, 30s},
      {12s, std::nullopt, 12s},
      {30s, JsonMap{{"heartbeat_interval_sec", 120}}, 120s},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.deps.options.heartbeatInterval = c.configured;
    f.store->creds.AgentPolicies = c.persisted ? *c.persisted : JsonMap();
    auto a = f.make();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    ASSERT_TRUE(a->Run(ctx).has_value());
    EXPECT_EQ(access(*a).heartbeatPeriod(), c.want);
    EXPECT_EQ(f.store->saves, 0);  // restoring writes nothing back
  }
}

// The context is never cancelled, so Run returns only because Start failed; the error is wrapped
// twice, as "listener error: listener: ...".
TEST(AgentRun, ListenerFailureEndsRun) {
  Fixture f;
  auto l = std::make_shared<FakeListener>();
  l->fail = true;
  f.deps.listener = l;
  auto a = f.make();
  auto st = a->Run(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "listener error: listener: listen tcp 127.0.0.1:1: bind: address already in use");
}

// A connect event sent on the listener channel becomes the current session and appears in the
// session report; one event leaves the snapshot generation at 1.
TEST(AgentRun, SessionEventsReachTheHeartbeat) {
  Fixture f;
  auto l = std::make_shared<FakeListener>();
  f.deps.listener = l;
  f.deps.options.heartbeatInterval = 10s;
  auto a = f.make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { EXPECT_TRUE(a->Run(ctx).has_value()); });
  ASSERT_TRUE(l->events.TrySend({.action = "connect", .connected = true, .user = "u", .session_id = "s1"}));
  ASSERT_TRUE(WaitUntil([&] { return access(*a).session().currentSession().has_value(); }));
  cancel();
  t.join();
  auto s = access(*a).session().sessionReport();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->session_id, "s1");
  EXPECT_TRUE(s->connected);
  EXPECT_EQ(access(*a).session().currentSession()->SnapshotGeneration, 1u);
}

// Clients pushing events without pause: a due beat still goes out, and the
// same event again and again is logged at info once.
TEST(AgentRun, AFloodOfEventsNeitherHoldsBeatsBackNorFloodsTheLog) {
  // Each event costs a little, as persisting the session identity does.
  struct SlowEvents final : SessionStop {
    void stopSession(const Context&, broker::CommandResult&, const broker::AgentCommand&) override {}
    void updatePolicies(const JsonMap&) override {}
    // One millisecond per event keeps the agent slower than the pusher, so the 64-slot channel
    // stays close to full.
    void onSessionEvent(const tqservice::SessionEvent&) override { std::this_thread::sleep_for(1ms); }
    void sessionDropped(const std::string&) override {}
    void stopTimers() override {}
  };
  Fixture f;
  auto l = std::make_shared<FakeListener>();
  f.deps.listener = l;
  f.deps.sessionStop = std::make_shared<SlowEvents>();
  f.deps.options.heartbeatInterval = 10s;
  std::atomic<int> beats{0};
  f.broker->duringCall = [&] { ++beats; };
  auto a = f.make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { EXPECT_TRUE(a->Run(ctx).has_value()); });
  ASSERT_TRUE(WaitUntil([&] { return beats >= 1; }));
  std::atomic<bool> flooding{true};
  std::atomic<int> pushed{0};
  // Spins on TrySend and counts only events the channel accepted.
  std::thread pusher([&] {
    while (flooding) {
      if (l->events.TrySend({.action = "connect", .connected = true, .user = "u", .session_id = "s1"})) ++pushed;
    }
  });
  // The tick is due only once the agent is busy with at least 200 events, so the beat must get
  // through despite the backlog.
  ASSERT_TRUE(WaitUntil([&] { return pushed >= 200; }));
  f.clock.Advance(10s);
  EXPECT_TRUE(WaitUntil([&] { return beats >= 2; }, 5s)) << "pushed " << pushed;
  flooding = false;
  pusher.join();
  cancel();
  t.join();
  // Counts INFO "session event" lines: the identical event repeated must be logged at INFO exactly
  // once and at DEBUG after that.
  const std::string text = f.logs->text();
  size_t infos = 0;
  for (size_t p = text.find("level=INFO msg=\"session event\""); p != std::string::npos;
       p = text.find("level=INFO msg=\"session event\"", p + 1)) {
    ++infos;
  }
  EXPECT_EQ(infos, 1u);
  EXPECT_NE(text.find("level=DEBUG msg=\"session event\""), std::string::npos);
}

TEST(AgentLogs, ReadinessCollectorNamesOnlyItsOwnComponent) {
  Fixture f;
  auto a = f.make();
  access(*a).handleHeartbeat(Context::Background());
  const std::string text = f.logs->text();
  const size_t at = text.find("msg=\"desktop readiness changed\"");
  ASSERT_NE(at, std::string::npos) << text;
  // Takes only the readiness line, up to its newline, so component fields on other lines cannot
  // match.
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_THAT(line, HasSubstr("component=desktop_readiness"));
  EXPECT_THAT(line, Not(HasSubstr("component=agent")));
}

// A 5 s interval ends up as 10 s, and a WARN log level policy is asserted to leave the level at
// Info. The first change logs level, interval and metrics toggle once each and saves once, with
// the persisted policies equal to currentPolicies().toMap().
TEST(AgentPolicyApply, FirstChangeAndRepeat) {
  Fixture f;
  auto a = f.make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ASSERT_TRUE(a->Run(ctx).has_value());  // arms the ticker at 30 s
  f.level->Set(log::Level::Debug);

  JsonMap m{{"heartbeat_interval_sec", 5}, {"log_level", "WARN"}};
  access(*a).applyAgentPolicies(m);
  EXPECT_EQ(access(*a).heartbeatPeriod(), 10s);
  EXPECT_EQ(f.level->Get(), log::Level::Info);
  EXPECT_EQ(f.logs->count("agent log level changed by policy"), 1u);
  EXPECT_EQ(f.logs->count("heartbeat interval changed by policy"), 1u);
  EXPECT_EQ(f.logs->count("system metrics collection toggled by policy"), 1u);
  EXPECT_EQ(f.store->saves, 1);
  EXPECT_EQ(f.store->creds.AgentPolicies, a->currentPolicies().toMap());

  // The same map again: nothing logged, nothing written.
  auto before = f.logs->text();
  // An identical map or no map changes nothing: no log text and no extra save.
  access(*a).applyAgentPolicies(m);
  EXPECT_EQ(f.store->saves, 1);
  EXPECT_EQ(f.logs->text(), before);
  access(*a).applyAgentPolicies(std::nullopt);
  EXPECT_EQ(f.store->saves, 1);

  // Only the period changes: one log line, one write.
  access(*a).applyAgentPolicies(JsonMap{{"heartbeat_interval_sec", "45"}});
  EXPECT_EQ(access(*a).heartbeatPeriod(), 45s);
  EXPECT_EQ(f.logs->count("heartbeat interval changed by policy"), 2u);
  EXPECT_EQ(f.logs->count("agent log level changed by policy"), 1u);
  EXPECT_EQ(f.store->saves, 2);
  EXPECT_FALSE(access(*a).isCommandAllowed("collect_diagnostics"));
}

// The held revision 3 comes from the store and is restored by the cancelled Run. Reply revision 5
// triggers a fetch sent with 3; a fetch answering revision 3 leaves the held revision at 3, so the
// next beat fetches again. Revision 5 is then stored with its config, and an equal revision on the
// third beat triggers no fetch, giving calls {3, 3}.
TEST(AgentConfigSync, RevisionFromHeaderOnly) {
  Fixture f;
  f.store->creds.ConfigRevision = 3;
  auto a = f.make();
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    ASSERT_TRUE(a->Run(ctx).has_value());
  }
  broker::HeartbeatResponse r;
  r.config_revision = 5;
  f.broker->replies = {r, r, r};
  // 200 without a usable header: the held revision stays and the next beat
  // fetches again.
  f.broker->configReply = ConfigFetch{JsonMap{{"k", 1}}, 3};
  access(*a).handleHeartbeat(Context::Background());
  EXPECT_EQ(access(*a).configRevision(), 3);
  f.broker->configReply = ConfigFetch{JsonMap{{"k", 2}}, 5};
  access(*a).handleHeartbeat(Context::Background());
  EXPECT_EQ(access(*a).configRevision(), 5);
  EXPECT_EQ(f.store->creds.ConfigRevision, 5);
  EXPECT_EQ(f.store->creds.Config, (JsonMap{{"k", 2}}));
  r.config_revision = 5;
  access(*a).handleHeartbeat(Context::Background());  // equal revision: no fetch
  EXPECT_EQ(f.broker->configCalls, (std::vector<int64_t>{3, 3}));
}

// The signature is trimmed of surrounding whitespace. It goes out on the failed first beat and on
// the second, which also carries the manifest; after that success the manifest is no longer sent
// and the signature field is empty, the sent signature is recorded, and the reply's token is saved
// to the store.
TEST(AgentHeartbeat, ManifestUntilAcceptedAndTokenStored) {
  Fixture f;
  f.deps.options.manifestSig = "  c2ln \n";
  int rendered = 0;
  f.deps.manifest = [&]() -> Result<ManifestPayload> {
    ++rendered;
    return ManifestPayload{JsonMap{{"schema", 1}}, "1.0.0"};
  };
  auto a = f.make();
  f.broker->down = true;
  access(*a).handleHeartbeat(Context::Background());
  f.broker->down = false;
  broker::HeartbeatResponse r;
  r.jwt = "fresh-token";
  f.broker->replies = {r};
  access(*a).handleHeartbeat(Context::Background());
  access(*a).handleHeartbeat(Context::Background());
  auto reqs = f.broker->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].manifest_sig, "c2ln");
  EXPECT_EQ(reqs[1].manifest_sig, "c2ln");
  EXPECT_TRUE(reqs[1].manifest.has_value());
  EXPECT_FALSE(reqs[2].manifest.has_value());
  EXPECT_EQ(reqs[2].manifest_sig, "");
  EXPECT_EQ(access(*a).manifestSentSig(), "c2ln");
  EXPECT_EQ(f.logs->count("behavioural manifest sent to broker"), 1u);
  EXPECT_EQ(f.store->creds.JWT, "fresh-token");
}

// Without a configured signature the manifest is never attached, even though a renderer is set.
TEST(AgentHeartbeat, EmptySignatureNeverAttachesManifest) {
  Fixture f;
  f.deps.manifest = []() -> Result<ManifestPayload> { return ManifestPayload{JsonMap::object(), "1"}; };
  auto a = f.make();
  access(*a).handleHeartbeat(Context::Background());
  EXPECT_FALSE(f.broker->requests()[0].manifest.has_value());
}

// One reply feeds every port; the trace fixes their order: exchange, update policy, available
// update, component updates (given the TQ service version "2.1"), the restart command,
// peripherals, session policies, then SSO delivery with the reply's vm_id and kid.
TEST(AgentHeartbeat, ReplyAppliedInOrder) {
  Fixture f;
  std::vector<std::string> trace;
  // One recorder behind every port the reply feeds.
  struct Recorder final : UpdateOrchestration, PeripheralPolicies, SessionStop, SSOArtifacts {
    std::vector<std::string>& trace;
    explicit Recorder(std::vector<std::string>& t) : trace(t) {}
    std::optional<broker::UpdateReport> drainReport() override { return std::nullopt; }
    void reportSent(const broker::UpdateReport&) override {}
    void applyPolicy(const std::optional<JsonMap>&) override { trace.push_back("update_policy"); }
    void handleAvailableUpdate(const Context&, const std::optional<broker::AvailableUpdate>&) override {
      trace.push_back("available_update");
    }
    void handleComponentUpdates(const Context&, const std::vector<broker::AvailableUpdate>&, const std::string& ss,
                                const std::string& tqv) override {
      EXPECT_EQ(ss, "");
      EXPECT_EQ(tqv, "2.1");
      trace.push_back("component_updates");
    }
    std::optional<JsonMap> apply(const Context&, const JsonMap& m) override {
      trace.push_back("peripheral");
      return m;
    }
    void stopSession(const Context&, broker::CommandResult&, const broker::AgentCommand&) override {}
    void updatePolicies(const JsonMap&) override { trace.push_back("session_policies"); }
    void onSessionEvent(const tqservice::SessionEvent&) override {}
    void sessionDropped(const std::string&) override {}
    void stopTimers() override {}
    void deliver(const Context&, const std::string& vm, const std::string& kid) override {
      trace.push_back("sso " + vm + " " + kid);
    }
  };
  auto rec = std::make_shared<Recorder>(trace);
  f.deps.updates = rec;
  f.deps.peripherals = rec;
  f.deps.sessionStop = rec;
  f.deps.sso = rec;
  f.deps.restartTQService = [&](const Context&) {
    trace.push_back("command");
    return Ok();
  };
  struct TQ final : TQServiceAPI {
    TQStatus Status(const Context&) override { return {"running", "2.1"}; }
  };
  f.deps.tq = std::make_shared<TQ>();
  auto a = f.make();
  f.broker->duringCall = [&] { trace.push_back("exchange"); };
  // A fetch result with revision 0 and no config; the reply's revision 1 makes the agent fetch
  // once, sending its held revision 0.
  f.broker->configReply = ConfigFetch{std::nullopt, 0};

  broker::HeartbeatResponse r;
  // The reply's agent policy enables restart before its command is dispatched, which is why the
  // restart succeeds and shows up in the trace.
  r.agent_policies = JsonMap{{"allow_service_restart", true}};
  r.config_revision = 1;
  r.commands = {cmd("c", "restart_tq_service")};
  r.peripheral_policies = JsonMap{{"clipboard", "off"}};
  r.session_policies = JsonMap{{"max_duration_min", 60}};
  r.jwt = "new";
  r.vm_id = "vm-9";
  r.kid = "kid-2";
  f.broker->replies = {r};
  access(*a).handleHeartbeat(Context::Background());
  EXPECT_EQ(trace, (std::vector<std::string>{"exchange", "update_policy", "available_update", "component_updates",
                                             "command", "peripheral", "session_policies", "sso vm-9 kid-2"}));
  EXPECT_EQ(f.broker->configCalls, (std::vector<int64_t>{0}));
  EXPECT_EQ(f.store->creds.JWT, "new");
  EXPECT_EQ(f.broker->requests()[0].tq_service_status, "running");

  // The acknowledgement is repeated until a heartbeat succeeds.
  f.broker->down = true;
  access(*a).handleHeartbeat(Context::Background());
  f.broker->down = false;
  access(*a).handleHeartbeat(Context::Background());
  access(*a).handleHeartbeat(Context::Background());
  auto reqs = f.broker->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].applied_peripheral_policies.has_value());
  EXPECT_EQ(reqs[1].applied_peripheral_policies, (JsonMap{{"clipboard", "off"}}));
  EXPECT_EQ(reqs[2].applied_peripheral_policies, (JsonMap{{"clipboard", "off"}}));
  EXPECT_FALSE(reqs[3].applied_peripheral_policies.has_value());
  EXPECT_EQ(ids(reqs[2].command_results), (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace tq::agent
