// The real tq-agent stopping streaming sessions of tq-service-sim: on the
// broker's stop_session command and on its own session timers, with the
// outcome read back from the heartbeats the broker received.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/timefmt.h"
#include "tests/e2e/world.h"

namespace tq::testsupport {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The process walk sees every fake server and every Xorg on the machine, and
// the escalation ends every Xorg of a display: ids and displays are made
// unique per test process.
std::string tag() { return std::to_string(::getpid()); }
std::string displayFor(int n) { return fmt::format(":{}", 40000 + (::getpid() % 3000) * 6 + n); }

// Whether a heartbeat reports the session as current (connected, when
// asked). A terminal report (ended) does not count.
bool reportsLive(const Json& beat, const std::string& sessionID, bool connected = true) {
  const Json& j = beat["json"];
  if (!j.contains("session") || !j["session"].is_object()) return false;
  const Json& s = j["session"];
  return s.value("session_id", "") == sessionID && !s.value("ended", false) &&
         (!connected || s.value("connected", false));
}

// An enrolled agent running against the simulators.
struct StopWorld : World {
  std::unique_ptr<Program> agent;
  int commands = 0;

  // `serviceSettings` go to the streaming-service substitute before the agent starts.
  void start(const Json& serviceSettings, const Json& heartbeatBase = Json::object()) {
    ASSERT_TRUE(broker.ready() && service.ready());
    ASSERT_TRUE(service.Call("PUT", "/_admin/settings", serviceSettings));
    if (!heartbeatBase.empty()) {
      ASSERT_TRUE(broker.Call("PUT", "/admin/heartbeat/base", heartbeatBase));
    }
    auto enroll = RunAgentCommand(
        root, {"enroll", "--config", root.configPath(), "--server", broker.url(), "--token", "tok-good-1"});
    ASSERT_EQ(enroll.exitCode, 0) << enroll.output;
    agent = startAgent();
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(waitRequests(kHeartbeat, 1, 10s)) << agentLogs();
  }

  std::string sessionFile() const { return root.dataDir() + "/session.json"; }

  // A live session with a streaming server, its event delivered to the
  // agent; with `reported`, also seen live by the broker.
  void openSession(const std::string& id, const std::string& display, const std::string& client, bool reported = true) {
    auto s = service.Call("POST", "/_admin/sessions",
                          {{"session_id", id}, {"client_id", client}, {"user", "alice"}, {"display", display}});
    ASSERT_TRUE(s && s->value("server_pid", 0) > 0) << (s ? s->dump() : "no reply");
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto pushes = service.Call("GET", "/_admin/pushes");
          if (!pushes || !pushes->is_array()) return false;
          for (const auto& p : *pushes) {
            if (p["event"].value("session_id", "") == id && p["event"].value("action", "") == "created" &&
                p["status"] == 200) {
              return true;
            }
          }
          return false;
        },
        5s))
        << agentLogs();
    if (reported) {
      ASSERT_TRUE(waitLive(id, 8s)) << agentLogs();
    } else {
      // A 200 means queued, not applied; session.json is written once the
      // agent has taken the event in.
      ASSERT_TRUE(WaitUntil([&] { return ReadFileOr(sessionFile()).find("\"" + id + "\"") != std::string::npos; }, 5s))
          << agentLogs();
    }
  }

  bool waitLive(const std::string& id, std::chrono::milliseconds limit) const {
    size_t from = requests(kHeartbeat).size();
    return WaitUntil(
        [&] {
          auto beats = requests(kHeartbeat);
          for (size_t i = from; i < beats.size(); ++i) {
            if (reportsLive(beats[i], id)) return true;
          }
          return false;
        },
        limit);
  }

  // Sends one command with the next heartbeat reply and returns the result
  // the agent reported, with the position of the heartbeat carrying it.
  struct Reported {
    Json result;
    size_t beat = 0;
  };
  std::optional<Reported> command(const std::string& type, const Json& payload, std::chrono::milliseconds limit = 10s) {
    const std::string id = fmt::format("cmd-{}-{}", tag(), ++commands);
    if (!broker.Call("POST", "/admin/heartbeat/queue",
                     {{"commands", Json::array({{{"id", id}, {"type", type}, {"payload", payload}}})}})) {
      return std::nullopt;
    }
    std::optional<Reported> out;
    WaitUntil(
        [&] {
          auto beats = requests(kHeartbeat);
          for (size_t i = 0; i < beats.size(); ++i) {
            const Json& j = beats[i]["json"];
            if (!j.contains("command_results") || !j["command_results"].is_array()) continue;
            for (const auto& r : j["command_results"]) {
              if (r.value("command_id", "") == id) {
                out = Reported{r, i};
                return true;
              }
            }
          }
          return false;
        },
        limit);
    return out;
  }

  std::vector<Json> stopCalls() const {
    auto r = service.Call("GET", "/_admin/calls?endpoint=stop");
    std::vector<Json> out;
    if (r && r->is_array()) out.assign(r->begin(), r->end());
    return out;
  }

  // The broker hears no more of the session and session.json is gone.
  bool waitForgotten(size_t fromBeat, std::chrono::milliseconds limit) const {
    return WaitUntil(
        [&] {
          auto beats = requests(kHeartbeat);
          return beats.size() > fromBeat && !beats.back()["json"].contains("session") && !fs::exists(sessionFile());
        },
        limit);
  }
};

// The result members the broker reads.
std::string reasonOf(const Json& r) { return r.contains("result") ? r["result"].dump() : "<no result>"; }

TEST(StopSessionE2E, VerifiedStopForgetsTheSessionAndTheStopDialectFollowsTheService) {
  StopWorld w;
  w.start({{"stop_accept", "camel"}, {"session_end_delay_ms", 50}, {"server_exit_delay_ms", 200}});
  const std::string s1 = "e2e-stop-a-" + tag();
  w.openSession(s1, displayFor(0), "C-a");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(w.sessionFile()); }, 3s));

  auto r = w.command("stop_session", {{"session_id", "broker-1"}});
  ASSERT_TRUE(r) << w.agentLogs();
  EXPECT_EQ(r->result["status"], "success") << r->result.dump();
  EXPECT_EQ(reasonOf(r->result), R"({"stop_reason":"verified","stop_verified":true})");
  EXPECT_THAT(r->result.value("message", ""), ::testing::StartsWith("verified: "));
  // The heartbeat carrying the result no longer reports the session as live
  // (the service's trailing "stopped" event may make it a terminal report).
  EXPECT_FALSE(reportsLive(w.requests(kHeartbeat)[r->beat], s1, false));
  EXPECT_TRUE(w.waitForgotten(r->beat + 1, 6s)) << w.requests(kHeartbeat).back().dump() << w.agentLogs();
  // A camel-only service: the first request with both key styles is refused.
  auto calls = w.stopCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["status"], 400);
  EXPECT_EQ(calls[1]["status"], 200);
  EXPECT_EQ(calls[1]["data"]["sessionId"], s1);
  EXPECT_EQ(calls[1]["data"]["clientId"], "C-a");

  // The service turns snake-only: the remembered camel style is refused once,
  // snake is then used straight away for the next stop.
  ASSERT_TRUE(w.service.Call("PUT", "/_admin/settings", {{"stop_accept", "snake"}}));
  for (const auto& [id, disp] :
       {std::pair{"e2e-stop-b-" + tag(), displayFor(1)}, std::pair{"e2e-stop-c-" + tag(), displayFor(2)}}) {
    w.openSession(id, disp, "C-" + id, false);
    r = w.command("stop_session", {{"session_id", "broker-" + id}});
    ASSERT_TRUE(r) << w.agentLogs();
    EXPECT_EQ(r->result["status"], "success") << r->result.dump();
  }
  calls = w.stopCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2]["status"], 400);
  EXPECT_TRUE(calls[2]["data"].contains("sessionId") && !calls[2]["data"].contains("session_id"));
  for (size_t i : {3u, 4u}) {
    EXPECT_EQ(calls[i]["status"], 200);
    EXPECT_TRUE(calls[i]["data"].contains("session_id") && !calls[i]["data"].contains("sessionId")) << calls[i].dump();
  }
}

TEST(StopSessionE2E, ExpiredCommandIsRefusedAndAnOutdatedOwnerIsRetriedOnce) {
  StopWorld w;
  w.start({{"session_end_delay_ms", 50}, {"server_exit_delay_ms", 200}});
  const std::string id = "e2e-stop-d-" + tag();
  w.openSession(id, displayFor(3), "C-old");

  auto r = w.command("stop_session",
                     {{"session_id", "broker-d"}, {"not_after", FormatRFC3339(std::chrono::system_clock::now() - 1s)}});
  ASSERT_TRUE(r) << w.agentLogs();
  EXPECT_EQ(r->result["status"], "error");
  EXPECT_EQ(reasonOf(r->result), R"({"stop_reason":"expired","stop_verified":false})");
  EXPECT_TRUE(w.stopCalls().empty());
  EXPECT_TRUE(reportsLive(w.requests(kHeartbeat)[r->beat], id));

  // The client reconnects from another device and the agent misses the event:
  // the service now knows the session under a new client id.
  ASSERT_TRUE(w.service.Call("PUT", "/_admin/settings", {{"agent_events", "127.0.0.1:1"}, {"push_attempts", 1}}));
  ASSERT_TRUE(
      w.service.Call("POST", "/_admin/sessions",
                     {{"session_id", id}, {"client_id", "C-new"}, {"user", "alice"}, {"display", displayFor(3)}}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto p = w.service.Call("GET", "/_admin/pushes");
        return p && p->is_array() && !p->empty() && !p->back()["status"].is_null();
      },
      5s));
  ASSERT_TRUE(w.service.Call("PUT", "/_admin/settings",
                             {{"agent_events", "127.0.0.1:" + std::to_string(w.listenPort)}, {"push_attempts", 40}}));

  r = w.command("stop_session", {{"session_id", "broker-d"}, {"tqs_client_id", "C-new"}});
  ASSERT_TRUE(r) << w.agentLogs();
  EXPECT_EQ(r->result["status"], "success") << r->result.dump();
  EXPECT_EQ(reasonOf(r->result), R"({"stop_reason":"verified","stop_verified":true})");
  auto calls = w.stopCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["status"], 428);
  EXPECT_EQ(calls[0]["data"]["client_id"], "C-old");
  EXPECT_EQ(calls[1]["status"], 200);
  EXPECT_EQ(calls[1]["data"]["client_id"], "C-new");
  EXPECT_THAT(w.agentLogs(), HasSubstr("stop: session owned by another clientId, retrying with a re-resolved owner"));
  EXPECT_TRUE(w.waitForgotten(r->beat + 1, 6s)) << w.agentLogs();
}

// A process the probe takes for the X server of `display`: a symlink named
// Xorg to /bin/sh, with the display among its arguments.
class FakeXorg {
 public:
  FakeXorg(const std::string& dir, const std::string& display) {
    std::string link = dir + "/Xorg";
    std::error_code ec;
    fs::create_symlink("/bin/sh", link, ec);
    std::vector<std::string> args{link, "-c", "while :; do sleep 0.05; done", display};
    // Only a regular user's display is a session desktop.
    if (::geteuid() == 0)
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=40001", "--regid=40001", "--clear-groups"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp) != 0) pid_ = 0;
  }
  ~FakeXorg() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeXorg(const FakeXorg&) = delete;
  FakeXorg& operator=(const FakeXorg&) = delete;
  pid_t pid() const { return pid_; }
  // Reaps it once it has ended.
  bool ended() {
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

TEST(StopSessionE2E, StuckStreamingServerIsEscalatedThroughItsDisplay) {
  StopWorld w;
  w.start({{"session_end_delay_ms", 50}, {"server_exit_delay_ms", -1}});
  const std::string id = "e2e-stop-e-" + tag();
  const std::string disp = displayFor(4);
  FakeXorg xorg(w.root.path(), disp);
  ASSERT_GT(xorg.pid(), 0);
  w.openSession(id, disp, "C-e");

  // The service's watchdog: once the session's X server is gone it reaps the
  // streaming server.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    bool reaped = false;
    (void)WaitUntil([&] { return done || (reaped = xorg.ended()); }, 60s);
    if (reaped) (void)w.service.Call("POST", "/_admin/sessions/" + id + "/kill-server");
  });
  auto r = w.command("stop_session", {{"session_id", "broker-e"}, {"escalate", true}}, 20s);
  done = true;
  watchdog.join();
  ASSERT_TRUE(r) << w.agentLogs();
  EXPECT_EQ(r->result["status"], "success") << r->result.dump();
  EXPECT_EQ(reasonOf(r->result), R"({"stop_reason":"verified","stop_verified":true})");
  EXPECT_THAT(r->result.value("message", ""),
              ::testing::StartsWith("verified: escalation (Xorg killed, watchdog reaped): "));
  EXPECT_TRUE(xorg.ended());
  EXPECT_THAT(w.agentLogs(), HasSubstr("stop: ESCALATING — killing Xorg of the session"));
  EXPECT_TRUE(w.waitForgotten(r->beat + 1, 6s)) << w.agentLogs();
}

TEST(SessionTimersE2E, DisconnectTimeoutStopsTheSessionUnlessTheClientReconnects) {
  StopWorld w;
  const Json policies = {{"reconnect_timeout", 2}, {"max_duration", 3600}, {"session_timers_owner", "agent"}};
  w.start({{"session_end_delay_ms", 50}, {"server_exit_delay_ms", 200}}, {{"session_policies", policies}});
  ASSERT_TRUE(w.agent->WaitOutput("session timer ownership changed", 5s)) << w.agentLogs();
  const std::string id = "e2e-timer-" + tag();
  w.openSession(id, displayFor(5), "C-t");

  // Back within the timeout: kept.
  const auto disconnected = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.service.Call("POST", "/_admin/sessions/" + id + "/disconnect"));
  ASSERT_TRUE(w.agent->WaitOutput("disconnect timer started", 3s)) << w.agentLogs();
  ASSERT_TRUE(w.service.Call("POST", "/_admin/sessions/" + id + "/connect"));
  ASSERT_TRUE(w.waitLive(id, 5s));
  std::this_thread::sleep_until(disconnected + 3s);
  EXPECT_TRUE(w.stopCalls().empty());
  EXPECT_TRUE(w.waitLive(id, 3s));

  // Gone for good: stopped through the service once the timeout passes.
  ASSERT_TRUE(w.service.Call("POST", "/_admin/sessions/" + id + "/disconnect"));
  ASSERT_TRUE(WaitUntil([&] { return !w.stopCalls().empty(); }, 6s)) << w.agentLogs();
  auto calls = w.stopCalls();
  EXPECT_EQ(calls[0]["status"], 200);
  EXPECT_EQ(calls[0]["data"]["session_id"], id);
  ASSERT_TRUE(w.agent->WaitOutput("session stopped by agent timer", 6s)) << w.agentLogs();
  EXPECT_THAT(w.agentLogs(), HasSubstr("reason=disconnect_timeout"));
  EXPECT_TRUE(w.waitForgotten(w.requests(kHeartbeat).size(), 6s)) << w.agentLogs();
  EXPECT_EQ(w.stopCalls().size(), 1u);
}

}  // namespace
}  // namespace tq::testsupport
