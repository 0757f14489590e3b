// The stop command and the session timers of a real Agent against the real
// tq-service-sim program: its HTTP API, its fake streaming-server processes
// seen by the process probe, and a stand-in Xorg for the escalation.
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/agent/agent_test_access.h"
#include "internal/agent/proc_probe.h"
#include "internal/agent/stop_wiring.h"
#include "internal/tqservice/client.h"
#include "tests/support/manual_clock.h"
#include "tests/support/os.h"
#include "tests/support/procs.h"
#include "tests/support/stop_fakes.h"
#include "tests/support/wait.h"

namespace tq::agent {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

using testsupport::ServiceSim;

// The agent with the stop wired to the simulator, fed session events
// directly and given commands as a heartbeat reply would.
struct StopWithSimulator : ::testing::Test {
  void start(std::vector<std::string> simArgs) {
    root = fs::temp_directory_path() / fmt::format("tq-stop-sim-{}-{}", testsupport::OwnPid(), counter++);
    fs::remove_all(root);
    sim = std::make_unique<ServiceSim>(root, testsupport::UnpushedServiceSimArgs(root, std::move(simArgs)));
    ASSERT_GT(sim->port(), 0);
    auto transport = http::Transport::New({});
    ASSERT_TRUE(transport);
    client = std::make_shared<tqservice::Client>("127.0.0.1", sim->port(), *transport);
    probe = std::make_shared<ProcProbe>(root + "/svc/config.json");

    makeAgent();
  }
  // A fresh agent (a restart when one ran before) over the same simulator.
  void makeAgent() {
    agent.reset();
    wiring.reset();
    SessionStopService::Options o;
    o.session = std::make_shared<SessionState>(dataDir, tqservice::stoptest::captureLogger(sink));
    o.service = std::make_shared<tqservice::ClientStopService>(client);
    o.probe = probe;
    o.xorgKiller = killXorgOnDisplay;
    o.budgets = StopBudgets{.normal = 2s, .escalating = 1s, .grace = 200ms, .observe = 2s, .poll = 50ms};
    o.logger = tqservice::stoptest::captureLogger(sink);
    o.clock = &clock;
    Deps deps;
    deps.logger = o.logger;
    deps.session = o.session;
    wiring = std::make_shared<SessionStopService>(o);
    deps.sessionStop = wiring;
    agent = Agent::New(std::move(deps));
  }
  void TearDown() override {
    agent.reset();
    // Closing the client's pooled connections first lets the simulator stop
    // without waiting out their keep-alive.
    wiring.reset();
    client.reset();
    sim.reset();
    extraProcs.clear();
    if (!root.empty()) fs::remove_all(root);
  }

  // A live session in the simulator, announced to the agent.
  // The id gets this process's tag: the process probe sees the fake servers
  // of every test running on the machine.
  tqservice::SessionEvent newSession(std::string id, const std::string& display, const std::string& eventClient = "") {
    id += tag;
    json s = sim->post("/_admin/sessions",
                       {{"session_id", id}, {"client_id", "C-" + id}, {"user", "alice"}, {"display", display}});
    tqservice::SessionEvent ev;
    ev.action = "created";
    ev.connected = true;
    ev.session_id = id;
    ev.client_id = eventClient.empty() ? "C-" + id : eventClient;
    ev.user = "alice";
    ev.display = display;
    access(*agent).handleSessionEvent(ev);
    // Wait until the probe sees the fake server.
    (void)WaitUntil(
        [&] {
          auto live = probe->LiveSessions();
          return live && std::any_of(live->begin(), live->end(), [&](auto& l) { return l.SessionID == id; });
        },
        2s, 20ms);
    return ev;
  }

  broker::CommandResult stop(const json& payload) {
    access(*agent).handleCommand(Context::Background(), broker::AgentCommand{"cmd-" + std::to_string(counter++),
                                                                             "stop_session", payload, "", ""});
    auto results = access(*agent).snapshotResults();
    access(*agent).removeSentResults(results.size());
    return results.empty() ? broker::CommandResult{} : results.back();
  }

  // A process the probe takes for the X server of `display`.
  testsupport::Child& fakeXorg(const std::string& display) {
    std::string link = root + "/Xorg";
    fs::create_symlink("/bin/sh", link);
    StartOptions o;
    o.env = {{"PATH", "/usr/bin:/bin"}};
    std::vector<std::string> argv{link, "-c", "while :; do sleep 0.05; done", display};
    // Only a regular user's display is a session desktop.
    if (testsupport::RunningAsRoot())
      argv.insert(argv.begin(), {"setpriv", "--reuid=40001", "--regid=40001", "--clear-groups"});
    extraProcs.push_back(std::make_unique<testsupport::Child>(argv, o));
    (void)WaitUntil([&] { return probe->XorgOnDisplay(display).value_or(false); }, 1s);
    return *extraProcs.back();
  }

  ManualClock clock;    // the session timers' time
  std::string dataDir;  // empty: the session identity stays in memory
  static inline int counter = 0;
  const std::string tag = "-" + std::to_string(testsupport::OwnPid());
  std::string root;
  std::unique_ptr<ServiceSim> sim;
  std::shared_ptr<tqservice::Client> client;
  std::shared_ptr<ProcProbe> probe;
  std::shared_ptr<tqservice::stoptest::LogSink> sink = std::make_shared<tqservice::stoptest::LogSink>();
  std::shared_ptr<SessionStopService> wiring;
  std::unique_ptr<Agent> agent;
  std::vector<std::unique_ptr<testsupport::Child>> extraProcs;
};

TEST_F(StopWithSimulator, VerifiedStopThenTheOwnerRetryAndTheRememberedDialect) {
  start({"--stop-accept", "camel", "--session-end-delay-ms", "50", "--server-exit-delay-ms", "200"});
  newSession("S1", ":41");
  auto r = stop({{"session_id", "broker-1"}});
  EXPECT_EQ(r.status, "success") << r.message;
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->dump(), R"({"stop_reason":"verified","stop_verified":true})");
  EXPECT_FALSE(access(*agent).session().currentSession());
  EXPECT_FALSE(access(*agent).session().sessionReport());
  // Strict camel-only service: both styles refused, camel accepted.
  json calls = sim->stopCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["status"], 400);
  EXPECT_EQ(calls[1]["status"], 200);

  // The agent's event names an outdated client: the service answers 428,
  // the retry takes the broker's client and succeeds. The remembered camel
  // style is used straight away.
  newSession("S2", ":42", "C-stale");
  auto before = sim->stopCalls().size();
  r = stop({{"session_id", "broker-2"}, {"tqs_client_id", "C-S2" + tag}});
  EXPECT_EQ(r.status, "success") << r.message;
  calls = sim->stopCalls();
  ASSERT_EQ(calls.size() - before, 2u);
  EXPECT_EQ(calls[before]["status"], 428);
  EXPECT_EQ(calls[before]["data"]["clientId"], "C-stale");
  EXPECT_EQ(calls[before + 1]["status"], 200);
  EXPECT_EQ(calls[before + 1]["data"]["clientId"], "C-S2" + tag);
  EXPECT_FALSE(calls[before + 1]["data"].contains("session_id"));
  EXPECT_TRUE(sink->contains("stop: session owned by another clientId, retrying with a re-resolved owner"));

  // The service turns snake-only: one refused camel request, then snake,
  // remembered for the next stop.
  sim->put("/_admin/settings", {{"stop_accept", "snake"}});
  newSession("S3", ":43");
  before = sim->stopCalls().size();
  r = stop({{"session_id", "broker-3"}});
  EXPECT_EQ(r.status, "success") << r.message;
  newSession("S4", ":44");
  r = stop({{"session_id", "broker-4"}});
  EXPECT_EQ(r.status, "success") << r.message;
  calls = sim->stopCalls();
  ASSERT_EQ(calls.size() - before, 3u);
  EXPECT_EQ(calls[before]["status"], 400);
  EXPECT_TRUE(calls[before + 1]["data"].contains("session_id"));
  EXPECT_TRUE(calls[before + 2]["data"].contains("session_id"));
  EXPECT_EQ(client->rememberedDialect(), tqservice::StopDialect::snake);
}

TEST_F(StopWithSimulator, RefusedAndUnverifiedStops) {
  start({"--session-end-delay-ms", "50", "--server-exit-delay-ms", "100"});
  newSession("S1", ":51");

  // Expired: nothing reaches /stop.
  auto r = stop({{"session_id", "b"}, {"not_after", FormatRFC3339(std::chrono::system_clock::now() - 1s)}});
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.result->dump(), R"({"stop_reason":"expired","stop_verified":false})");
  EXPECT_EQ(sim->stopCalls().size(), 0u);

  // Capacity twice: two attempts, the session still there.
  sim->put("/_admin/faults/stop", {{"status", 503}, {"body", "busy"}, {"count", 2}});
  r = stop({{"session_id", "b"}});
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.result->dump(), R"({"stop_reason":"capacity","stop_verified":false})");
  // When the last look races the end of the budget, only the process
  // probe answers it.
  EXPECT_TRUE(r.message == "capacity: tq-service still reports running" ||
              r.message == "capacity: streaming-server process for this SESSION_ID is still alive")
      << r.message;
  EXPECT_EQ(sim->stopCalls().size(), 2u);
  EXPECT_TRUE(access(*agent).session().currentSession());
}

// A restarted agent has heard no event; session.json still names the
// session, which is alive, so the stop goes to it and forgets it after.
TEST_F(StopWithSimulator, ARestartedAgentStopsThePersistedSession) {
  dataDir = fs::temp_directory_path() / fmt::format("tq-stop-data-{}", testsupport::OwnPid());
  fs::create_directories(dataDir);
  start({"--session-end-delay-ms", "50", "--server-exit-delay-ms", "100"});
  auto ev = newSession("S1", ":71");
  ASSERT_TRUE(fs::exists(dataDir + "/session.json"));

  makeAgent();
  ASSERT_FALSE(access(*agent).session().currentSession());
  auto r = stop({{"session_id", "b"}});
  EXPECT_EQ(r.status, "success") << r.message;
  EXPECT_EQ(r.result->dump(), R"({"stop_reason":"verified","stop_verified":true})");
  EXPECT_TRUE(sink->contains("id_source=persist")) << sink->text();
  auto calls = sim->stopCalls();
  ASSERT_FALSE(calls.empty());
  const json& data = calls.back()["data"];
  EXPECT_EQ(data.value("sessionId", data.value("session_id", "")), ev.session_id) << data.dump();
  EXPECT_FALSE(fs::exists(dataDir + "/session.json"));
  fs::remove_all(dataDir);
}

TEST_F(StopWithSimulator, StuckServerIsEscalatedThroughTheDisplay) {
  start({"--session-end-delay-ms", "50", "--server-exit-delay-ms", "-1"});
  // A display of its own: the killer ends every Xorg of that display on the
  // machine, a parallel test's included.
  const std::string disp = fmt::format(":{}", 20000 + testsupport::OwnPid() % 20000);
  auto ev = newSession("S1", disp);
  testsupport::Child& xorg = fakeXorg(disp);
  ASSERT_TRUE(probe->XorgOnDisplay(disp).value_or(false));

  // The service's watchdog: once the session's X server is gone, it reaps
  // the streaming server.
  std::atomic<bool> stopWatch{false};
  std::thread watchdog([&] {
    bool reaped = false;
    (void)WaitUntil([&] { return stopWatch || (reaped = xorg.Wait(20ms).has_value()); }, 120s, 20ms);
    if (reaped) sim->post("/_admin/sessions/" + ev.session_id + "/kill-server");
  });

  // Without escalation the stuck server leaves the stop unverified.
  // (The retry finds the session already ended: the service answers 404,
  // which the stop reports as transport.)
  auto r = stop({{"session_id", "b"}});
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.result->dump(), R"({"stop_reason":"transport","stop_verified":false})");
  EXPECT_EQ(r.message, "transport: streaming-server process for this SESSION_ID is still alive");

  r = stop({{"session_id", "b"}, {"escalate", true}});
  stopWatch = true;
  watchdog.join();
  EXPECT_EQ(r.status, "success") << r.message << "\n" << sink->text();
  EXPECT_EQ(r.result->dump(), R"({"stop_reason":"verified","stop_verified":true})");
  EXPECT_THAT(r.message, StartsWith("verified: escalation (Xorg killed, watchdog reaped): "));
  EXPECT_FALSE(probe->XorgOnDisplay(disp).value_or(true));
}

TEST_F(StopWithSimulator, DisconnectTimerStopsTheSessionUnlessItReconnects) {
  start({"--session-end-delay-ms", "50", "--server-exit-delay-ms", "100"});
  JsonMap policies = {{"reconnect_timeout", 2}, {"max_duration", 3600}, {"session_timers_owner", "agent"}};
  wiring->timers().updatePolicies(policies);

  // Reconnected within the timeout: kept.
  auto ev = newSession("S1", ":61");
  ev.connected = false;
  ev.action = "disconnected";
  access(*agent).handleSessionEvent(ev);
  EXPECT_TRUE(wiring->timers().disconnectArmed());
  clock.Advance(1s);
  ev.connected = true;
  ev.action = "connected";
  access(*agent).handleSessionEvent(ev);
  EXPECT_FALSE(wiring->timers().disconnectArmed());
  clock.Advance(3s);               // past the first disconnect's timeout
  EXPECT_EQ(clock.Pending(), 1u);  // only the maximum duration
  EXPECT_EQ(sim->stopCalls().size(), 0u);
  EXPECT_TRUE(access(*agent).session().currentSession());

  // Gone for good: stopped through the simulator after the timeout.
  ev.connected = false;
  ev.action = "disconnected";
  access(*agent).handleSessionEvent(ev);
  clock.Advance(2s);
  EXPECT_TRUE(WaitUntil([&] { return !access(*agent).session().currentSession(); }));
  EXPECT_FALSE(access(*agent).session().sessionReport());
  EXPECT_EQ(sim->stopCalls().size(), 1u);
  EXPECT_TRUE(sink->contains("session stopped by agent timer"));
}

}  // namespace
}  // namespace tq::agent
