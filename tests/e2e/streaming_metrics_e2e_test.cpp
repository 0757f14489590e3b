// The streaming-metrics poller as the broker and the streaming service see
// it: the real tq-agent against tq-broker-sim and tq-service-sim, with short
// periods from config.yaml.
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/world.h"

namespace tq::testsupport {
namespace {

using ::testing::HasSubstr;

inline constexpr char kMetrics[] = "/api/v1/agent/metrics";

// config.yaml of the world with the poller's settings added.
void configurePoller(const World& w, const std::string& interval, int recoverySeconds, int buffer) {
  WriteFile(w.root.configPath(), "agent:\n  heartbeat_interval: 1s\n  listen_port: " + std::to_string(w.listenPort) +
                                     "\n  metrics_poll_interval: " + interval +
                                     "\n  metrics_recovery_seconds: " + std::to_string(recoverySeconds) +
                                     "\n  metrics_buffer_size: " + std::to_string(buffer) + "\ntq_service:\n  port: " +
                                     std::to_string(w.service.port()) + "\nlogging:\n  level: debug\n");
}

void enrollAgent(const World& w) {
  auto r = RunAgentCommand(
      w.root, {"enroll", "--config", w.root.configPath(), "--server", w.broker.url(), "--token", "tok-good-1"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

size_t serviceCalls(const World& w, const std::string& endpoint) {
  auto calls = w.service.Call("GET", "/_admin/calls?endpoint=" + endpoint);
  return calls && calls->is_array() ? calls->size() : 0;
}

// Batches the broker received (accepted or not).
std::vector<Json> batches(const World& w) {
  std::vector<Json> out;
  for (auto& r : w.requests(kMetrics)) {
    if (r.contains("json")) out.push_back(r["json"]);
  }
  return out;
}

const Json* sessionIn(const Json& batch, const std::string& id) {
  for (const auto& s : batch["sessions"]) {
    if (s["session_id"] == id) return &s;
  }
  return nullptr;
}

// The recovery batch carries the service's history window of the open
// session, point for point; later batches carry one fresh point per session.
TEST(StreamingMetricsE2E, BatchesReachTheBrokerWithTheScrapedValues) {
  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  configurePoller(w, "300ms", 4, 16);
  ASSERT_NO_FATAL_FAILURE(enrollAgent(w));
  auto created = w.service.Call("POST", "/_admin/sessions",
                                {{"session_id", "met-1"}, {"user", "alice"}, {"client_id", "cl-1"}, {"server", false}});
  ASSERT_TRUE(created);
  std::this_thread::sleep_for(2500ms);  // some history for the window
  auto agent = w.startAgent();

  ASSERT_TRUE(w.waitRequests(kMetrics, 3, 10s)) << w.agentLogs();
  auto got = batches(w);
  ASSERT_GE(got.size(), 3u);
  const Json& recovery = got[0];
  EXPECT_EQ(recovery["schema_version"], 1);
  ASSERT_TRUE(recovery.contains("vm_aggregate"));
  EXPECT_EQ(recovery["vm_aggregate"]["active_sessions"], 1);
  const Json* s = sessionIn(recovery, "met-1");
  ASSERT_NE(s, nullptr) << recovery.dump();
  EXPECT_EQ((*s)["user"], "alice");
  EXPECT_EQ((*s)["client_id"], "cl-1");
  ASSERT_GE((*s)["snapshots"].size(), 2u);
  EXPECT_LE((*s)["snapshots"].size(), 4u);

  // Asked once, for the configured history.
  auto windowCalls = w.service.Call("GET", "/_admin/calls?endpoint=metrics_window");
  ASSERT_TRUE(windowCalls && windowCalls->size() == 1u) << windowCalls->dump();
  EXPECT_EQ((*windowCalls)[0]["query"]["seconds"], "4");
  // The service's own window, by sample time, against what the broker got.
  auto window = w.service.Call("GET", "/metrics/sessions/met-1/window?seconds=60");
  ASSERT_TRUE(window && (*window)["samples"].is_array());
  std::map<std::string, Json> byTime;
  for (const auto& sample : (*window)["samples"]) byTime[sample["last_update_at"].get<std::string>()] = sample;
  for (const auto& point : (*s)["snapshots"]) {
    auto it = byTime.find(point["ts"].get<std::string>());
    ASSERT_NE(it, byTime.end()) << point.dump();
    EXPECT_EQ(point["video"], it->second["video"]);
    EXPECT_EQ(point["network"], it->second["network"]);
    EXPECT_EQ(point["valid"], it->second["valid"]);
  }

  for (size_t i = 1; i < got.size(); ++i) {
    const Json* later = sessionIn(got[i], "met-1");
    ASSERT_NE(later, nullptr);
    ASSERT_EQ((*later)["snapshots"].size(), 1u);
    EXPECT_GT((*later)["snapshots"][0]["video"]["bitrate_kbps"].get<double>(), 0);
  }
  EXPECT_THAT(w.agentLogs(), HasSubstr("recovery scrape completed"));

  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
  EXPECT_EQ(agent->Wait(10s), std::optional<int>(0));
}

// While the broker answers 429 each tick retries the oldest batch once and
// the queue keeps the newest three; once the broker takes them again the
// three go out oldest first and the drops are reported. Heartbeats go on.
TEST(StreamingMetricsE2E, RateLimitedBrokerHoldsBackPushesAndTheBufferDropsTheOldest) {
  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  configurePoller(w, "200ms", 60, 3);
  ASSERT_NO_FATAL_FAILURE(enrollAgent(w));
  ASSERT_TRUE(
      w.broker.Call("POST", "/admin/faults", {{"method", "POST"}, {"path", kMetrics}, {"status", 429}, {"count", -1}}));
  auto agent = w.startAgent();

  ASSERT_TRUE(w.waitRequests(kMetrics, 10, 10s)) << w.agentLogs();
  size_t beatsBefore = w.requests(kHeartbeat).size();
  size_t pushesBefore = w.requests(kMetrics).size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(w.requests(kHeartbeat).size(), beatsBefore);  // the poller never holds up the heartbeat
  auto refused = batches(w);
  EXPECT_LE(refused.size() - pushesBefore, 10u);  // about one try per 200 ms tick, no burst
  // One try per tick, always the oldest batch still queued.
  std::string firstHead = refused.front()["collected_at"];
  EXPECT_EQ(refused[1]["collected_at"], firstHead);
  EXPECT_EQ(refused[2]["collected_at"], firstHead);
  EXPECT_THAT(w.agentLogs(), HasSubstr("metrics ingest rate-limited (HTTP 429)"));
  EXPECT_THAT(w.agentLogs(), HasSubstr("broker metrics push failed; keeping in buffer"));

  ASSERT_TRUE(w.broker.Call("DELETE", "/admin/faults"));
  size_t seen = refused.size();
  ASSERT_TRUE(agent->WaitOutput("buffer overflow drops since last success", 10s)) << w.agentLogs();
  auto all = batches(w);
  ASSERT_GE(all.size(), seen + 3);
  // The drain: the queued three, oldest first, none of them the batch first refused.
  std::vector<std::string> drained;
  for (size_t i = seen; i < all.size() && drained.size() < 3; ++i) {
    std::string at = all[i]["collected_at"];
    if (at == all[i - 1]["collected_at"]) continue;  // the last refused head, tried again
    drained.push_back(at);
  }
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_LT(drained[0], drained[1]);
  EXPECT_LT(drained[1], drained[2]);
  EXPECT_GT(drained[0], firstHead);
  EXPECT_THAT(w.agentLogs(), testing::ContainsRegex("buffer overflow drops since last success.*count=[1-9]"));

  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
  EXPECT_EQ(agent->Wait(10s), std::optional<int>(0));
}

// Pushes that hang at the broker hold up the poller only: the 1 s heartbeat
// keeps its pace.
TEST(StreamingMetricsE2E, HangingMetricsPushesDoNotDelayTheHeartbeat) {
  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  configurePoller(w, "200ms", 60, 16);
  ASSERT_NO_FATAL_FAILURE(enrollAgent(w));
  ASSERT_TRUE(w.broker.Call("POST", "/admin/faults", {{"path", kMetrics}, {"delay_ms", 4000}, {"count", -1}}));
  auto agent = w.startAgent();
  ASSERT_TRUE(w.waitRequests(kMetrics, 1, 10s)) << w.agentLogs();
  size_t from = w.requests(kHeartbeat).size();
  ASSERT_TRUE(w.waitRequests(kHeartbeat, from + 3, 6s)) << w.agentLogs();
  auto beats = w.requests(kHeartbeat);
  for (size_t i = from + 1; i < beats.size(); ++i) {
    EXPECT_LT(requestTime(beats[i]) - requestTime(beats[i - 1]), std::chrono::milliseconds(2500));
  }
  EXPECT_LE(w.requests(kMetrics).size(), 2u);  // the first push is still hanging

  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
  EXPECT_EQ(agent->Wait(10s), std::optional<int>(0));
}

TEST(StreamingMetricsE2E, DisablingByPolicyStopsScrapingWithinOnePeriod) {
  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  configurePoller(w, "400ms", 60, 16);
  ASSERT_NO_FATAL_FAILURE(enrollAgent(w));
  auto agent = w.startAgent();
  ASSERT_TRUE(WaitUntil([&] { return serviceCalls(w, "metrics_sessions") >= 3; }, 10s)) << w.agentLogs();

  ASSERT_TRUE(w.broker.Call("PATCH", "/admin/heartbeat/base",
                            {{"agent_policies", {{"stream_metrics_enabled", false}, {"heartbeat_interval_sec", 10}}}}));
  ASSERT_TRUE(agent->WaitOutput("stream metrics polling disabled by agent policy", 10s)) << w.agentLogs();
  size_t atSwitch = serviceCalls(w, "metrics_sessions");
  size_t pushesAtSwitch = w.requests(kMetrics).size();
  std::this_thread::sleep_for(400ms);  // one period: a scrape under way may finish
  size_t afterOnePeriod = serviceCalls(w, "metrics_sessions");
  EXPECT_LE(afterOnePeriod, atSwitch + 1);
  std::this_thread::sleep_for(1600ms);
  EXPECT_EQ(serviceCalls(w, "metrics_sessions"), afterOnePeriod);
  EXPECT_LE(w.requests(kMetrics).size(), pushesAtSwitch + 1);
  EXPECT_EQ(serviceCalls(w, "metrics_window"), 0u);  // no session: no window asked for

  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
  EXPECT_EQ(agent->Wait(10s), std::optional<int>(0));
  EXPECT_THAT(w.agentLogs(), HasSubstr("component=streaming-metrics-poller"));
}

}  // namespace
}  // namespace tq::testsupport
