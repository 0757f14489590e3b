// Session observation and desktop readiness as the broker sees them: the real
// tq-agent against tq-broker-sim and tq-service-sim.
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/world.h"

namespace tq::testsupport {
namespace {

using ::testing::HasSubstr;

// The HTTP status of one admin call; 0 when it did not get through.
int adminCall(const Sim& sim, const std::string& method, const std::string& path, const Json& body = Json::object()) {
  int status = 0;
  if (!sim.Call(method, path, body, &status)) return 0;
  return status;
}

void enroll(const World& w) {
  auto r = RunAgentCommand(
      w.root, {"enroll", "--config", w.root.configPath(), "--server", w.broker.url(), "--token", "tok-good-1"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

// The heartbeats of the regular cycle; the offline beat sent while stopping
// does not report the session and is left out.
std::vector<Json> cycleBeats(const World& w) {
  std::vector<Json> out;
  for (auto& r : w.requests(kHeartbeat)) {
    if (!r.contains("json") || !r["json"].is_object()) continue;
    if (r["json"].value("tq_service_status", "") != "unknown") out.push_back(r["json"]);
  }
  return out;
}

bool listsStream(const Json& hb, const std::string& id) {
  if (!hb.contains("local_streams")) return false;
  const auto& ls = hb["local_streams"];
  if (!ls.is_object() || !ls.contains("sessions") || !ls["sessions"].is_array()) return false;
  for (const auto& s : ls["sessions"]) {
    if (s.value("session_id", "") == id) return true;
  }
  return false;
}

// Whether the heartbeat's session member names this session, and as ended.
std::optional<bool> sessionEnded(const Json& hb, const std::string& id) {
  if (!hb.contains("session") || !hb["session"].is_object()) return std::nullopt;
  const auto& s = hb["session"];
  if (s.value("session_id", "") != id) return std::nullopt;
  return s.value("ended", false);
}
bool reportsLive(const Json& hb, const std::string& id) { return sessionEnded(hb, id) == false; }
bool reportsEnded(const Json& hb, const std::string& id) { return sessionEnded(hb, id) == true; }

std::string reportIDOf(const Json& hb) {
  if (!hb.contains("session") || !hb["session"].is_object()) return "";
  return hb["session"].value("report_id", "");
}

bool isReportID(const std::string& s) {
  return s.size() == 26 && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") == std::string::npos;
}

// A session whose streaming server dies without the service saying so is
// dropped by the next heartbeat's local walk; its end is reported with one
// report id until the broker acknowledges it, across an agent restart too.
TEST(SessionE2E, VanishedServerIsReportedEndedUntilAcknowledgedAcrossARestart) {
  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  ASSERT_NO_FATAL_FAILURE(enroll(w));
  ASSERT_EQ(adminCall(w.broker, "PUT", "/admin/settings", {{"auto_ack_session_reports", false}}), 200);
  auto agent = w.startAgent();
  ASSERT_TRUE(w.waitRequests(kHeartbeat, 1, 10s)) << w.agentLogs();

  auto created = w.service.Call("POST", "/_admin/sessions", {{"user", "alice"}, {"client_id", "client-7"}});
  ASSERT_TRUE(created && created->contains("session_id")) << (created ? created->dump() : "no reply");
  const std::string id = (*created)["session_id"];
  ASSERT_GT((*created)["server_pid"].get<int>(), 0);
  // Other tests' servers may be running too: look for ours among them.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& hb : cycleBeats(w)) {
          if (reportsLive(hb, id) && listsStream(hb, id)) return true;
        }
        return false;
      },
      8s))
      << w.agentLogs();
  const std::string identityPath = w.root.dataDir() + "/session.json";
  const std::string terminalPath = identityPath + ".terminal";
  EXPECT_TRUE(std::filesystem::exists(identityPath));
  EXPECT_FALSE(std::filesystem::exists(terminalPath));

  ASSERT_EQ(adminCall(w.service, "POST", "/_admin/sessions/" + id + "/kill-server"), 200);
  size_t firstEnded = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto beats = cycleBeats(w);
        for (size_t i = 0; i < beats.size(); ++i) {
          if (reportsEnded(beats[i], id)) {
            firstEnded = i;
            return true;
          }
        }
        return false;
      },
      8s))
      << w.agentLogs();
  auto beats = cycleBeats(w);
  const Json report = beats[firstEnded]["session"];
  const std::string reportID = reportIDOf(beats[firstEnded]);
  EXPECT_TRUE(isReportID(reportID)) << report.dump();
  EXPECT_EQ(report["client_id"], "client-7");
  EXPECT_EQ(report["user"], "alice");
  EXPECT_EQ(report["connected"], false);
  EXPECT_EQ(beats[firstEnded]["local_streams"]["observed"], true);
  EXPECT_FALSE(listsStream(beats[firstEnded], id));
  EXPECT_THAT(w.agentLogs(), HasSubstr("session is no longer alive on this VM, dropping stale observation"));
  EXPECT_FALSE(std::filesystem::exists(identityPath));
  EXPECT_THAT(ReadFileOr(terminalPath), HasSubstr(reportID));

  // Unacknowledged: every later beat repeats the same report.
  ASSERT_TRUE(WaitUntil([&] { return cycleBeats(w).size() >= firstEnded + 3; }, 6s));
  const size_t beforeStop = cycleBeats(w).size();
  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
  ASSERT_EQ(agent->Wait(10s), std::optional<int>(0)) << w.agentLogs();
  beats = cycleBeats(w);
  for (size_t i = firstEnded; i < beats.size(); ++i) {
    EXPECT_EQ(reportIDOf(beats[i]), reportID) << "beat " << i << ": " << beats[i].dump();
  }
  EXPECT_TRUE(std::filesystem::exists(terminalPath));

  // The restarted agent restores the report from its file.
  agent = w.startAgent();
  ASSERT_TRUE(WaitUntil([&] { return cycleBeats(w).size() >= beforeStop + 2; }, 10s)) << w.agentLogs();
  beats = cycleBeats(w);
  for (size_t i = beforeStop; i < beats.size(); ++i) {
    EXPECT_TRUE(reportsEnded(beats[i], id)) << beats[i].dump();
    EXPECT_EQ(reportIDOf(beats[i]), reportID);
  }

  // Acknowledged: the report is no longer sent and its file is gone.
  ASSERT_EQ(adminCall(w.broker, "PUT", "/admin/settings", {{"auto_ack_session_reports", true}}), 200);
  const size_t beforeAck = cycleBeats(w).size();
  size_t firstWithout = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto all = cycleBeats(w);
        for (size_t i = beforeAck; i < all.size(); ++i) {
          if (!all[i].contains("session")) {
            firstWithout = i;
            return true;
          }
        }
        return false;
      },
      8s))
      << w.agentLogs();
  ASSERT_TRUE(WaitUntil([&] { return cycleBeats(w).size() >= firstWithout + 3; }, 6s));
  beats = cycleBeats(w);
  for (size_t i = firstWithout; i < beats.size(); ++i) EXPECT_FALSE(beats[i].contains("session")) << beats[i].dump();
  EXPECT_FALSE(std::filesystem::exists(terminalPath));

  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
  EXPECT_EQ(agent->Wait(10s), std::optional<int>(0)) << w.agentLogs();
}

// With the service not answering, heartbeats report a desktop that is not
// ready and one readiness watch polls every 5 s; once the service answers, the
// watch asks for a beat long before the regular 60 s one, exactly once.
TEST(ReadinessE2E, ServiceAnsweringLateBringsOneEarlyBeatFromASingleWatch) {
  World w("60s");
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  ASSERT_NO_FATAL_FAILURE(enroll(w));
  for (const char* endpoint : {"info", "ping"}) {
    ASSERT_EQ(adminCall(w.service, "PUT", std::string("/_admin/faults/") + endpoint, {{"status", 503}, {"count", 0}}),
              200);
  }
  // The first reply comes 2.5 s late and carries a command, which asks for
  // one more beat: the second not-ready beat is out of step with the first,
  // so a second watch would poll, and ask for a beat, at other moments.
  ASSERT_EQ(adminCall(w.broker, "POST", "/admin/faults", {{"path", kHeartbeat}, {"delay_ms", 2500}, {"count", 1}}),
            200);
  ASSERT_EQ(adminCall(w.broker, "POST", "/admin/heartbeat/queue",
                      {{"commands", Json::array({{{"id", "cmd-ready-1"}, {"type", "apply_policies"}}})}}),
            200);

  auto agent = w.startAgent();
  ASSERT_TRUE(w.waitRequests(kHeartbeat, 2, 15s)) << w.agentLogs();
  auto reqs = w.requests(kHeartbeat);
  const Json first = reqs[0]["json"]["desktop_readiness"];
  if (first.value("os_setup_complete", true) == false) {
    GTEST_SKIP() << "this machine's own setup is still running: " << first.dump();
  }
  for (size_t i = 0; i < 2; ++i) {
    const Json& hb = reqs[i]["json"];
    EXPECT_EQ(hb["tq_service_status"], "stopped");
    EXPECT_EQ(hb["desktop_readiness"]["ready"], false) << hb.dump();
    EXPECT_EQ(hb["desktop_readiness"]["reasons"], Json::array({"service_unreachable"}));
  }
  ASSERT_TRUE(reqs[1]["json"].contains("command_results")) << reqs[1]["json"].dump();
  EXPECT_EQ(reqs[1]["json"]["command_results"][0]["command_id"], "cmd-ready-1");
  EXPECT_GE(requestTime(reqs[1]) - requestTime(reqs[0]), 2s);

  const auto answering = std::chrono::system_clock::now();
  ASSERT_EQ(adminCall(w.service, "DELETE", "/_admin/faults"), 200);
  ASSERT_TRUE(w.waitRequests(kHeartbeat, 3, 9s)) << w.agentLogs();
  reqs = w.requests(kHeartbeat);
  const Json& ready = reqs[2]["json"];
  EXPECT_EQ(ready["tq_service_status"], "running");
  EXPECT_EQ(ready["desktop_readiness"]["ready"], true) << ready.dump();
  EXPECT_EQ(ready["desktop_readiness"]["reasons"], Json::array());
  // One poll period after the service answers, with room for a loaded machine.
  EXPECT_LT(requestTime(reqs[2]) - answering, 7s);
  EXPECT_LT(requestTime(reqs[2]) - requestTime(reqs[0]), 20s);

  // A second watch would ask for another beat within its 5 s period.
  std::this_thread::sleep_for(6s);
  reqs = w.requests(kHeartbeat);
  EXPECT_EQ(reqs.size(), 3u) << reqs.back()["json"].dump();

  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
  EXPECT_EQ(agent->Wait(10s), std::optional<int>(0)) << w.agentLogs();
}

}  // namespace
}  // namespace tq::testsupport
