// The real tq-agent against tq-broker-sim and tq-service-sim.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/timefmt.h"
#include "tests/e2e/world.h"

namespace tq::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(AgentE2E, IdleUntilBootstrapAppearsThenEnrollsAndHeartbeats) {
  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  auto agent = w.startAgent();
  ASSERT_TRUE(agent->started());
  ASSERT_TRUE(agent->WaitOutput("agent is not enrolled", 10s)) << agent->output();
  EXPECT_TRUE(w.requests(kEnroll).empty());

  WriteFile(w.root.bootstrapPath(),
            Json{{"broker_url", w.broker.url() + "/api/v1/"}, {"enrollment_token", "tok-good-1"}}.dump());
  // One 5 s polling tick, with room for a loaded machine.
  ASSERT_TRUE(w.waitRequests(kEnroll, 1, 9s)) << w.agentLogs();
  ASSERT_TRUE(w.waitRequests(kHeartbeat, 2, 8s)) << w.agentLogs();
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(w.root.bootstrapPath()); }, 2s));
  EXPECT_THAT(w.agentLogs(), HasSubstr("bootstrap: enrollment.json appeared — enrolling"));
  auto file = ReadFileOr(w.root.logFile());
  EXPECT_EQ(file.find("agent is not enrolled"), file.rfind("agent is not enrolled"));  // warned once
  auto hb = w.requests(kHeartbeat).front()["json"];
  EXPECT_EQ(hb["agent_version"], "1.0.0");
  EXPECT_TRUE(hb.contains("manifest")) << hb.dump();  // first beat of the run carries the manifest
  EXPECT_FALSE(w.requests(kHeartbeat).back()["json"].contains("manifest"));
  EXPECT_FALSE(jwtOf(ReadFileOr(w.root.credentialsPath())).empty());

  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
  EXPECT_EQ(agent->Wait(10s), std::optional<int>(0)) << w.agentLogs();
}

TEST(AgentE2E, RejectedBootstrapBacksOffThreeThenSixSecondsAndStopsCleanly) {
  World w;
  ASSERT_TRUE(w.broker.ready());
  WriteFile(w.root.bootstrapPath(), Json{{"broker_url", w.broker.url()}, {"enrollment_token", "tok-unknown"}}.dump());
  auto agent = w.startAgent();
  ASSERT_TRUE(w.waitRequests(kEnroll, 2, 10s)) << w.agentLogs();
  ASSERT_TRUE(agent->WaitOutput("backoff=6s", 5s)) << w.agentLogs();
  auto logs = w.agentLogs();
  EXPECT_THAT(logs, HasSubstr("bootstrap enroll attempt failed; will retry"));
  EXPECT_THAT(logs, HasSubstr("attempt=1 backoff=3s"));
  EXPECT_THAT(logs, HasSubstr("attempt=2 backoff=6s"));
  EXPECT_THAT(logs, HasSubstr("enrollment failed: enrollment failed: HTTP 401"));
  auto enrolls = w.requests(kEnroll);
  auto gap = requestTime(enrolls[1]) - requestTime(enrolls[0]);
  EXPECT_GE(gap, std::chrono::milliseconds(2900));
  EXPECT_LT(gap, std::chrono::milliseconds(5500));

  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());  // during the 6 s back-off
  EXPECT_EQ(agent->Wait(3s), std::optional<int>(0));
  EXPECT_THAT(w.agentLogs(), HasSubstr("agent stopped during bootstrap enrollment"));
  EXPECT_TRUE(std::filesystem::exists(w.root.bootstrapPath()));
  EXPECT_FALSE(std::filesystem::exists(w.root.credentialsPath()));
  EXPECT_TRUE(std::filesystem::exists(w.root.markerPath()));  // left for the next attempt
}

TEST(AgentE2E, EnrolledAgentRefusesTokenWhilePendingAndGoesOfflineOnSigterm) {
  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  auto refused = RunAgentCommand(
      w.root, {"enroll", "--config", w.root.configPath(), "--server", w.broker.url(), "--token", "tok-wrong"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.output, HasSubstr("Error: enrollment failed: enrollment failed: HTTP 401"));
  EXPECT_TRUE(std::filesystem::exists(w.root.markerPath()));
  EXPECT_FALSE(std::filesystem::exists(w.root.credentialsPath()));

  auto enroll = RunAgentCommand(
      w.root, {"enroll", "--config", w.root.configPath(), "--server", w.broker.url(), "--token", "tok-good-1"});
  ASSERT_EQ(enroll.exitCode, 0) << enroll.output;
  // No service manager here: credentials saved, the three guidance lines.
  EXPECT_THAT(enroll.output, HasSubstr("tq-agent enroll: учётные данные сохранены."));
  EXPECT_THAT(enroll.output, HasSubstr("служба tq-agent НЕ зарегистрирована в системе"));
  EXPECT_FALSE(std::filesystem::exists(w.root.markerPath()));  // released by the successful enrollment
  auto enrolls = w.requests(kEnroll);
  ASSERT_EQ(enrolls.size(), 2u);
  const Json& sent = enrolls[1]["json"];
  ASSERT_TRUE(sent.contains("desktop_readiness")) << sent.dump();
  EXPECT_EQ(sent["desktop_readiness"]["service_reachable"], true) << sent.dump();
  EXPECT_EQ(sent["manifest"]["agent_version"], TQ_VERSION);
  const std::string oldJWT = jwtOf(ReadFileOr(w.root.credentialsPath()));
  ASSERT_FALSE(oldJWT.empty());

  auto agent = w.startAgent();
  ASSERT_TRUE(w.waitRequests(kHeartbeat, 1, 10s)) << w.agentLogs();

  // A session opened in the streaming service reaches the next heartbeat.
  ASSERT_TRUE(
      w.service.Call("POST", "/_admin/sessions", {{"session_id", "s-1"}, {"user", "alice"}, {"server", false}}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto& r : w.requests(kHeartbeat)) {
          if (r["json"].contains("session") && r["json"]["session"]["session_id"] == "s-1") return true;
        }
        return false;
      },
      8s))
      << w.agentLogs();

  // An enrollment in progress elsewhere: the refreshed token must not land.
  WriteFile(w.root.markerPath(), "");
  size_t seen = w.requests(kHeartbeat).size();
  ASSERT_TRUE(w.broker.Call("POST", "/admin/heartbeat/queue", {{"refresh_jwt", true}}));
  ASSERT_TRUE(w.waitRequests(kHeartbeat, seen + 2, 8s));
  ASSERT_TRUE(agent->WaitOutput("registration pending; refusing stale credentials write", 5s)) << w.agentLogs();
  EXPECT_EQ(jwtOf(ReadFileOr(w.root.credentialsPath())), oldJWT);

  seen = w.requests(kHeartbeat).size();
  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
  EXPECT_EQ(agent->Wait(8s), std::optional<int>(0));
  auto beats = w.requests(kHeartbeat);
  ASSERT_GT(beats.size(), seen);
  EXPECT_THAT(beats.back()["body"].get<std::string>(), HasSubstr("\"tq_service_status\":\"unknown\""));

  // No secret in any log line, debug level included.
  std::vector<std::string> secrets{oldJWT, "tok-good-1"};
  for (auto& r : beats) {
    if (!r["headers"].is_object()) continue;
    auto auth = r["headers"].value("Authorization", "");
    if (auth.rfind("Bearer ", 0) == 0) secrets.push_back(auth.substr(7));
  }
  ASSERT_GT(secrets.size(), 2u) << "no bearer token seen by the broker";
  auto logs = w.agentLogs() + enroll.output;
  EXPECT_THAT(logs, HasSubstr("level=DEBUG"));
  for (const auto& s : secrets) EXPECT_THAT(logs, Not(HasSubstr(s))) << "secret leaked";
}

// A key rotation at the broker: the agent rewrites its key-set cache once,
// with the new key first, and does not fetch it again on later beats.
TEST(AgentE2E, KeyRotationIsFetchedOnce) {
  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  auto enroll = RunAgentCommand(
      w.root, {"enroll", "--config", w.root.configPath(), "--server", w.broker.url(), "--token", "tok-good-1"});
  ASSERT_EQ(enroll.exitCode, 0) << enroll.output;
  EXPECT_THAT(enroll.output, ::testing::ContainsRegex("msg=\"jwks cache updated\" component=sso-delivery "));
  auto agent = w.startAgent();
  ASSERT_TRUE(w.waitRequests(kHeartbeat, 2, 10s)) << w.agentLogs();

  auto rotated = w.broker.Call("POST", "/admin/jwks/rotate", Json::object());
  ASSERT_TRUE(rotated && rotated->contains("kid"));
  const std::string kid = (*rotated)["kid"].get<std::string>();
  const std::string cache = w.root.path() + "/opt/veltano/service/sso/jwks.json";
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto doc = Json::parse(ReadFileOr(cache), nullptr, false);
        return doc.is_object() && doc.contains("keys") && !doc["keys"].empty() &&
               doc["keys"][0].value("kid", "") == kid;
      },
      10s))
      << ReadFileOr(cache) << w.agentLogs();
  const size_t fetches = w.requests("/api/v1/sso/jwks").size();
  const size_t beats = w.requests(kHeartbeat).size();
  ASSERT_TRUE(w.waitRequests(kHeartbeat, beats + 3, 10s));
  EXPECT_EQ(w.requests("/api/v1/sso/jwks").size(), fetches) << "the key set is fetched on every beat";
}

// A corporate proxy in the environment cannot reach this machine's loopback:
// the agent's calls to the local broker and the TQ Service must not use it.
TEST(AgentE2E, EnvironmentProxyIsNotUsedForLoopback) {
  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(FreePort());
  StartOptions o;
  o.env = {{"TQ_AGENT_ROOT", w.root.path()},
           {"HTTP_PROXY", deadProxy},
           {"http_proxy", deadProxy},
           {"NO_PROXY", ""},
           {"no_proxy", ""},
           {"NOTIFY_SOCKET", ""}};
  o.output = StartOptions::Output::kFile;
  o.output_file = w.root.path() + "/proxied.out";
  const std::string bin = BinDir() + "/tq-agent";
  Child enroll({bin, "enroll", "--config", w.root.configPath(), "--server", w.broker.url(), "--token", "tok-good-1"},
               o);
  auto enrolled = enroll.Wait(30s);
  ASSERT_TRUE(enrolled.has_value());
  ASSERT_EQ(enrolled->exit_code, 0) << ReadFileOr(o.output_file);
  Child agent({bin, "run", "--config", w.root.configPath()}, o);
  ASSERT_TRUE(w.waitRequests(kHeartbeat, 2, 10s)) << ReadFileOr(o.output_file);
  EXPECT_EQ(w.requests(kHeartbeat).back()["json"]["tq_service_status"], "running") << ReadFileOr(o.output_file);
  (void)agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait(10s).has_value());
}

}  // namespace
}  // namespace tq::testsupport
