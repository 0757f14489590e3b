/*
 * Exercises the metrics poller against scripted fakes. FakeTQS replays a fixed sessions reply and
 * per-session windows while recording each call, and FakeSink accepts or refuses posts. A
 * ManualClock lets Start's interval be driven by hand. Most tests call tick directly and then
 * inspect the sink, the call record and the captured logs; two run Start on a thread and advance
 * the clock. The last test checks the broker batch's JSON: member order, omitted members, the
 * scrape-time fallback and preserved offsets.
 */
#include "internal/streamingmetrics/poller.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"

namespace tq::streamingmetrics {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a minimal snapshot whose ids derive from `id`. A closed one gets a close time with a
// non-UTC offset, so tests can check that offsets survive encoding.
SessionSnapshot snap(const std::string& id, bool closed, float bitrate = 1000) {
  SessionSnapshot s;
  s.session_id = id;
  s.client_id = "c-" + id;
  s.user = "u-" + id;
  s.display = 3;
  s.started_at = *ParseRFC3339Zoned("2026-01-02T03:00:00Z");
  s.last_update_at = *ParseRFC3339Zoned("2026-01-02T03:04:05Z");
  s.closed = closed;
  if (closed) s.closed_at = *ParseRFC3339Zoned("2026-01-02T06:04:00+03:00");
  s.valid = true;
  s.video.bitrate_kbps = bitrate;
  return s;
}

// The service side: a scripted /metrics/sessions reply, windows by session.
struct FakeTQS final : TQSClient {
  std::mutex mu;
  tqservice::SessionsResponse reply;
  bool sessionsFail = false;
  std::map<std::string, Result<tqservice::WindowResponse>> windows;
  std::vector<std::string> calls;
  // Recorded as the deadline minus now on entry, so each entry reads slightly below the timeout
  // the poller applied.
  std::vector<std::chrono::nanoseconds> sessionsBudget;  // deadline left at each /metrics/sessions
  int64_t scrapes = 0;

  Result<tqservice::SessionsResponse> MetricsSessions(const Context& ctx) override {
    std::lock_guard lk(mu);
    calls.push_back("sessions");
    if (auto d = ctx.Deadline()) sessionsBudget.push_back(*d - std::chrono::steady_clock::now());
    if (sessionsFail) return Fail("GET /metrics/sessions: connection refused");
    auto r = reply;
    // Each scrape stamps a rising counter into uptime_sec, starting at 1. This identifies every
    // batch, so tests can check which batches were dropped and in what order the rest were sent.
    r.vm.uptime_sec = ++scrapes;  // tells the batches apart
    return r;
  }
  Result<tqservice::WindowResponse> MetricsSessionWindow(const Context&, std::string_view id, int seconds) override {
    std::lock_guard lk(mu);
    calls.push_back("window " + std::string(id) + " " + std::to_string(seconds));
    auto it = windows.find(std::string(id));
    // A session with no scripted window gets a failure, which the poller must answer with a plain
    // snapshot.
    if (it == windows.end()) return Fail("GET window: HTTP 404");
    return it->second;
  }
  Result<tqservice::VMAggregate> MetricsVM(const Context&) override { return Fail("not used"); }
  std::vector<std::string> takeCalls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

struct FakeSink final : BrokerSink {
  std::mutex mu;
  bool down = false;
  std::vector<BrokerBatch> accepted;
  int attempts = 0;
  Result<IngestResult> PostMetrics(const Context&, const BrokerBatch& b) override {
    std::lock_guard lk(mu);
    ++attempts;
    // While down, each post still counts as an attempt but is refused, so the poller keeps the
    // batch.
    if (down) return Fail("metrics ingest rate-limited (HTTP 429)");
    accepted.push_back(b);
    return IngestResult{};
  }
  size_t count() {
    std::lock_guard lk(mu);
    return accepted.size();
  }
};

struct Fixture {
  std::shared_ptr<FakeTQS> tqs = std::make_shared<FakeTQS>();
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  std::shared_ptr<log::Capture> logs = std::make_shared<log::Capture>();
  // Debug level lets the poller's Debug-level scrape-failure message reach the capture.
  std::shared_ptr<log::LevelVar> level = std::make_shared<log::LevelVar>(log::Level::Debug);
  log::Logger logger{log::NewTextHandler(logs, {.level = level})};
  ManualClock clock;
  Poller poller;
  // The manual clock makes Start's interval waits move only when the test advances it.
  explicit Fixture(Config cfg = {}) : poller(cfg, tqs, sink, logger, clock) {}
};

TEST(Poller, DefaultsApplyToZeroAndNegativeSettings) {
  // -1s, 0 and -3 all fall back to the defaults; positive values pass through unchanged.
  auto c = withDefaults({.Interval = -1s, .RecoverySeconds = 0, .BufferSize = -3});
  EXPECT_EQ(c.Interval, 5s);
  EXPECT_EQ(c.RecoverySeconds, 60);
  EXPECT_EQ(c.BufferSize, 256);
  auto kept = withDefaults({.Interval = 200ms, .RecoverySeconds = 7, .BufferSize = 3});
  EXPECT_EQ(kept.Interval, 200ms);
  EXPECT_EQ(kept.RecoverySeconds, 7);
  EXPECT_EQ(kept.BufferSize, 3);
}

// The recovery scrape waits for the first answer of the service; then open
// sessions bring their history window, a failed window falls back to the
// snapshot, closed sessions send one point. Later scrapes send snapshots only.
TEST(Poller, RecoveryScrapeCarriesHistoryWindowsOnceTheServiceAnswers) {
  Fixture f;
  f.tqs->reply.sessions = {snap("open-a", false), snap("open-b", false), snap("gone", true)};
  tqservice::WindowResponse w;
  for (int i = 0; i < 3; ++i) {
    auto s = snap("open-a", false, 100.0f + i);
    s.last_update_at.time += std::chrono::seconds(i);
    w.samples.push_back(s);
  }
  f.tqs->windows["open-a"] = w;  // open-b has none: its window request fails

  // A failed first scrape must not count as the recovery scrape, so the next tick still fetches
  // windows.
  f.tqs->sessionsFail = true;
  f.poller.tick(Context::Background());
  EXPECT_EQ(f.sink->count(), 0u);
  EXPECT_TRUE(f.logs->contains("tq-service /metrics/sessions failed"));
  EXPECT_FALSE(f.logs->contains("recovery scrape completed"));

  f.tqs->sessionsFail = false;
  f.tqs->takeCalls();
  f.poller.tick(Context::Background());
  // Windows are requested only for open sessions, with the default 60 seconds. The closed session
  // gets none.
  EXPECT_THAT(f.tqs->takeCalls(), ElementsAre("sessions", "window open-a 60", "window open-b 60"));
  ASSERT_EQ(f.sink->count(), 1u);
  const BrokerBatch& b = f.sink->accepted[0];
  ASSERT_EQ(b.sessions.size(), 3u);
  EXPECT_EQ(b.sessions[0].session_id, "open-a");
  ASSERT_EQ(b.sessions[0].snapshots.size(), 3u);
  // Points keep window order: the samples were built with bitrates 100, 101 and 102.
  EXPECT_FLOAT_EQ(b.sessions[0].snapshots[0].video.bitrate_kbps, 100.0f);
  EXPECT_FLOAT_EQ(b.sessions[0].snapshots[2].video.bitrate_kbps, 102.0f);
  // open-b's window request failed, so it falls back to a single snapshot point.
  EXPECT_EQ(b.sessions[1].snapshots.size(), 1u);
  EXPECT_EQ(b.sessions[2].snapshots.size(), 1u);
  EXPECT_TRUE(b.sessions[2].closed);
  EXPECT_TRUE(f.logs->contains("recovery scrape completed") && f.logs->contains("sessions=3"));

  f.poller.tick(Context::Background());
  // Once recovery has succeeded, no more window requests are made.
  EXPECT_THAT(f.tqs->takeCalls(), ElementsAre("sessions"));
  ASSERT_EQ(f.sink->count(), 2u);
  for (const auto& s : f.sink->accepted[1].sessions) EXPECT_EQ(s.snapshots.size(), 1u);
  // 15 s for the recovery scrape, 3 s afterwards.
  ASSERT_EQ(f.tqs->sessionsBudget.size(), 3u);
  // The first two scrapes ran under the 15 s recovery deadline, because the failed first tick left
  // recovery pending. The third scrape gets only 3 s.
  EXPECT_GT(f.tqs->sessionsBudget[1], 14s);
  EXPECT_LE(f.tqs->sessionsBudget[2], 3s);
  EXPECT_GT(f.tqs->sessionsBudget[2], 2s);
}

TEST(Poller, RecoverySecondsFromConfigReachTheWindowRequest) {
  Fixture f({.RecoverySeconds = 7});
  f.tqs->reply.sessions = {snap("s", false)};
  f.poller.tick(Context::Background());
  EXPECT_THAT(f.tqs->takeCalls(), ElementsAre("sessions", "window s 7"));
}

// A broker that refuses keeps the batches; beyond the buffer the oldest go,
// and the count is reported once the queue has emptied.
TEST(Poller, OutageFillsTheBufferDropsTheOldestAndReportsTheCountOnce) {
  Fixture f;
  f.sink->down = true;
  // Each of the 300 ticks queues its scrape, then fails to push the head. The queue therefore caps
  // at the default 256, and the oldest batches are dropped.
  for (int i = 0; i < 300; ++i) f.poller.tick(Context::Background());
  EXPECT_EQ(f.poller.queueLen(), 256u);
  EXPECT_EQ(f.sink->attempts, 300);  // one try per tick, the head each time
  EXPECT_THAT(f.logs->text(), HasSubstr("broker metrics push failed; keeping in buffer"));
  EXPECT_THAT(f.logs->text(), HasSubstr("queued=256"));
  EXPECT_THAT(f.logs->text(), HasSubstr("metrics ingest rate-limited (HTTP 429)"));

  f.sink->down = false;
  // With scrapes failing, nothing new is queued, so this tick only drains the survivors.
  f.tqs->sessionsFail = true;  // this tick only pushes
  f.poller.tick(Context::Background());
  ASSERT_EQ(f.sink->count(), 256u);
  for (size_t i = 0; i < 256; ++i) {
    // 300 − 256 = 44 batches were dropped, so the survivors are scrapes 45 to 300, posted oldest
    // first. Index i therefore holds scrape 45 + i.
    ASSERT_EQ(f.sink->accepted[i].vm_aggregate->uptime_sec, static_cast<int64_t>(45 + i)) << i;
  }
  EXPECT_EQ(f.poller.queueLen(), 0u);
  EXPECT_EQ(f.logs->count("buffer overflow drops since last success"), 1u);
  EXPECT_THAT(f.logs->text(), HasSubstr("count=44"));

  f.tqs->sessionsFail = false;
  f.poller.tick(Context::Background());
  // The drop count was swapped to zero when it was reported, so a later successful drain logs
  // nothing more.
  EXPECT_EQ(f.logs->count("buffer overflow drops since last success"), 1u);  // reset after reporting
}

TEST(Poller, DisabledPollerMakesNoRequestsAndKeepsItsQueue) {
  Fixture f;
  f.sink->down = true;
  // One tick with the broker down leaves one batch queued and completes recovery.
  f.poller.tick(Context::Background());
  f.poller.SetEnabled(false);
  // Switching to the state already held is a no-op, so only one log line appears.
  f.poller.SetEnabled(false);
  f.tqs->takeCalls();
  int attempts = f.sink->attempts;
  // While disabled, tick returns before scraping or pushing.
  for (int i = 0; i < 5; ++i) f.poller.tick(Context::Background());
  EXPECT_TRUE(f.tqs->takeCalls().empty());
  EXPECT_EQ(f.sink->attempts, attempts);
  EXPECT_EQ(f.poller.queueLen(), 1u);
  EXPECT_EQ(f.logs->count("stream metrics polling disabled by agent policy"), 1u);

  f.sink->down = false;
  f.poller.SetEnabled(true);
  EXPECT_TRUE(f.poller.Enabled());
  EXPECT_EQ(f.logs->count("stream metrics polling enabled by agent policy"), 1u);
  f.poller.tick(Context::Background());
  // Re-enabled, the tick queues a second batch and then drains both.
  EXPECT_EQ(f.sink->count(), 2u);
  // The recovery scrape stays done across the switch.
  EXPECT_THAT(f.tqs->takeCalls(), ElementsAre("sessions"));
}

// Start ticks at once and then once per interval of its clock, and ends with
// its context.
TEST(Poller, StartTicksAtOnceThenEveryIntervalUntilCancelled) {
  Fixture f({.Interval = 2s});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, c = ctx] { f.poller.Start(c); });
  // The first tick runs at once, before the clock is advanced.
  ASSERT_TRUE(WaitUntil([&] { return f.sink->count() == 1; }));
  f.clock.Advance(1s);
  // Gives the task time to tick wrongly after only half an interval; the count must stay at 1.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.sink->count(), 1u);
  f.clock.Advance(1s);
  // Reaching the 2 s mark triggers the second tick.
  EXPECT_TRUE(WaitUntil([&] { return f.sink->count() == 2; }));
  f.clock.Advance(2s);
  EXPECT_TRUE(WaitUntil([&] { return f.sink->count() == 3; }));
  cancel();
  t.join();
  EXPECT_TRUE(
      f.logs->contains("msg=starting component=streaming-metrics-poller interval=2s recovery_sec=60 buffer=256"));
  EXPECT_TRUE(f.logs->contains("msg=stopped component=streaming-metrics-poller"));
}

// Switched off, the task waits for the switch alone: no timer is pending, so
// nothing wakes it each interval; switched on, it ticks again.
TEST(Poller, SwitchedOffTaskSleepsUntilSwitchedOn) {
  Fixture f({.Interval = 2s});
  f.poller.SetEnabled(false);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, c = ctx] { f.poller.Start(c); });
  ASSERT_TRUE(WaitUntil([&] { return f.logs->contains("msg=starting"); }));
  std::this_thread::sleep_for(50ms);
  // Disabled from the start, the task waits on the switch channel alone. No clock timer is
  // pending, so advancing 10 s brings no tick.
  EXPECT_EQ(f.clock.Pending(), 0u);
  f.clock.Advance(10s);
  EXPECT_EQ(f.sink->count(), 0u);

  // The switch may meet the task before or after its first (empty) tick;
  // either way it scrapes again within an interval.
  f.poller.SetEnabled(true);
  // The task either ticks at once or waits on one timer. In the second case next is realigned:
  // starting from start+2 s with now at start+10 s, it becomes start+2 s + (8 s/2 s + 1)·2 s =
  // start+12 s, which the 2 s advance reaches.
  ASSERT_TRUE(WaitUntil([&] { return f.sink->count() == 1 || f.clock.Pending() == 1; }));
  f.clock.Advance(2s);
  EXPECT_TRUE(WaitUntil([&] { return f.sink->count() >= 1; }));
  cancel();
  t.join();
  EXPECT_THAT(f.tqs->takeCalls(), ::testing::Contains("sessions"));
}

// The broker's batch: member order, times, omitted members.
TEST(Batch, EncodesMembersInOrderWithScrapeTimeForZeroSampleTimes) {
  auto collected = *ParseRFC3339("2026-01-02T03:04:06.5Z");
  auto open = snap("s1", false, 8000.5f);
  // A zero update time makes the point's ts fall back to the collected time, while the header's
  // last_update_at still encodes the zero time.
  open.last_update_at = ZonedTime{ZeroTime()};
  open.network.rtt_ms = 12.25f;
  BrokerBatch b;
  b.collected_at = collected;
  b.sessions.push_back(SnapshotToBrokerSession(open, collected));
  auto j = ToJSON(b);
  EXPECT_EQ(DumpCompact(j),
            R"({"schema_version":1,"collected_at":"2026-01-02T03:04:06.5Z","sessions":[{"session_id":"s1",)"
            R"("client_id":"c-s1","user":"u-s1","display":3,"port_offset":0,"started_at":"2026-01-02T03:00:00Z",)"
            R"("last_update_at":"0001-01-01T00:00:00Z","closed":false,"valid":true,)"
            R"("context":{"screen_width":0,"screen_height":0,"autobitrate_enabled":false},)"
            R"("snapshots":[{"ts":"2026-01-02T03:04:06.5Z","valid":true,"video":{"bitrate_kbps":8000.5,)"
            R"("iframe_kb":0,"server_framerate":0,"client_framerate":0,"capture_time_ms":0,"encoder_time_ms":0,)"
            R"("decoder_time_ms":0,"render_time_ms":0,"decoder_queue_size":0,"render_queue_size":0,)"
            R"("dropped_frames":0,"fec_redundancy_percent":0,"network_efficiency_percent":0},)"
            R"("network":{"rtt_ms":12.25,"jitter_ms":0,"server_lossrate_percent":0,"client_lossrate_percent":0}}]}]})");

  BrokerBatch empty;
  empty.collected_at = collected;
  // A present but all-zero aggregate is still encoded; the first batch, without one, omitted the
  // key.
  empty.vm_aggregate = VMAggregate{};
  empty.sessions = {};
  auto e = ToJSON(empty);
  EXPECT_TRUE(e["sessions"].is_array() && e["sessions"].empty());
  EXPECT_TRUE(e.contains("vm_aggregate"));
  auto closed = ToJSON(BrokerBatch{.sessions = {SnapshotToBrokerSession(snap("c", true), collected)}});
  EXPECT_EQ(closed["sessions"][0]["closed_at"], "2026-01-02T06:04:00+03:00");  // the service's offset kept
  // A non-zero update time becomes the point's ts unchanged.
  EXPECT_EQ(closed["sessions"][0]["snapshots"][0]["ts"], "2026-01-02T03:04:05Z");

  // As read from the service's reply: each time keeps its own offset.
  auto reply = tqservice::ParseSessionsResponse(
      R"({"sessions":[{"session_id":"z","started_at":"2026-01-02T06:00:00.5+03:00",)"
      R"("last_update_at":"2026-01-02T06:00:01+03:00","closed":true,"closed_at":"2026-01-02T01:30:02-01:30"}]})");
  ASSERT_TRUE(reply) << reply.error().message();
  auto z = ToJSON(BrokerBatch{.sessions = {SnapshotToBrokerSession(reply->sessions[0], collected)}})["sessions"][0];
  EXPECT_EQ(z["started_at"], "2026-01-02T06:00:00.5+03:00");
  EXPECT_EQ(z["last_update_at"], "2026-01-02T06:00:01+03:00");
  EXPECT_EQ(z["closed_at"], "2026-01-02T01:30:02-01:30");
  // Each parsed time keeps its own offset through encoding, including the point's ts taken from
  // last_update_at.
  EXPECT_EQ(z["snapshots"][0]["ts"], "2026-01-02T06:00:01+03:00");
}

}  // namespace
}  // namespace tq::streamingmetrics
