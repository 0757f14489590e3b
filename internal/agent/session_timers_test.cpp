#include "internal/agent/session_timers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"
#include "tests/support/stop_fakes.h"
#include "tests/support/wait.h"

namespace tq::agent {
namespace {

using namespace std::chrono_literals;
using tqservice::SessionEvent;

SessionEvent ev(std::string id, bool connected) {
  SessionEvent e;
  e.session_id = std::move(id);
  e.client_id = "C";
  e.user = "alice";
  e.display = ":5";
  e.connected = connected;
  return e;
}

struct Fired {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, TimerSnapshot>> calls;

  TimerAction action() {
    return [this](const std::string& reason, const TimerSnapshot& snap) {
      std::lock_guard lk(mu);
      calls.emplace_back(reason, snap);
      cv.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::milliseconds d = 2s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return calls.size() >= n; });
  }
  size_t count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

// Timers on a manual clock: Advance runs what falls due before it returns, so
// "not yet" and "never" are read from the clock's pending entries (a timer no
// longer pending cannot fire); a fired action runs on a task of its own and
// is waited for.
struct TimersTest : ::testing::Test {
  std::shared_ptr<tqservice::stoptest::LogSink> sink = std::make_shared<tqservice::stoptest::LogSink>();
  Fired fired;
  ManualClock clock;
  SessionTimers timers{tqservice::stoptest::captureLogger(sink), fired.action(), clock};
};

TEST_F(TimersTest, PolicyValues) {
  timers.updatePolicies({{"reconnect_timeout", 59.9}, {"max_duration", 3600}});
  EXPECT_EQ(timers.disconnectTimeout(), 59s);
  EXPECT_EQ(timers.maxDuration(), 3600s);
  EXPECT_FALSE(timers.delegated());
  // Absent or non-numeric members keep the previous values.
  timers.updatePolicies({{"reconnect_timeout", "60"}, {"session_timers_owner", "agent"}});
  EXPECT_EQ(timers.disconnectTimeout(), 59s);
  EXPECT_EQ(timers.maxDuration(), 3600s);
  EXPECT_TRUE(timers.delegated());
  EXPECT_TRUE(sink->contains("session timer ownership changed"));
}

TEST_F(TimersTest, DisconnectWithoutReconnectFires) {
  timers.updatePolicies({{"reconnect_timeout", 3}, {"max_duration", 3600}, {"session_timers_owner", "agent"}});
  timers.onSessionEvent(ev("S1", true));
  EXPECT_TRUE(timers.maxDurationArmed());
  EXPECT_FALSE(timers.disconnectArmed());
  timers.onSessionEvent(ev("S1", false));
  EXPECT_TRUE(timers.disconnectArmed());
  clock.Advance(3s - 1ms);
  EXPECT_TRUE(timers.disconnectArmed());
  clock.Advance(1ms);
  EXPECT_FALSE(timers.disconnectArmed());
  ASSERT_TRUE(fired.waitFor(1));
  EXPECT_EQ(fired.calls[0].first, "disconnect_timeout");
  EXPECT_EQ(fired.calls[0].second, (TimerSnapshot{"S1", "C", "alice", ":5"}));
  EXPECT_TRUE(sink->contains("disconnect timer started"));
  EXPECT_TRUE(sink->contains("session timer fired, stopping session"));
}

TEST_F(TimersTest, ReconnectCancelsDisconnectButKeepsTheMaxDeadline) {
  timers.updatePolicies({{"reconnect_timeout", 10}, {"max_duration", 3600}, {"session_timers_owner", "agent"}});
  timers.onSessionEvent(ev("S1", true));
  auto deadline = timers.maxDeadline();
  ASSERT_TRUE(deadline);
  timers.onSessionEvent(ev("S1", false));
  clock.Advance(3s);
  timers.onSessionEvent(ev("S1", true));
  EXPECT_FALSE(timers.disconnectArmed());
  EXPECT_EQ(timers.maxDeadline(), deadline);
  EXPECT_EQ(clock.Pending(), 1u);  // only the maximum duration
  clock.Advance(15s);              // past the original disconnect timeout

  // Another session gets a fresh deadline.
  timers.onSessionEvent(ev("S2", true));
  ASSERT_TRUE(timers.maxDeadline());
  EXPECT_EQ(*timers.maxDeadline(), *deadline + 18s);
  EXPECT_EQ(timers.snapshot().sessionID, "S2");
  EXPECT_EQ(fired.count(), 0u);
}

TEST_F(TimersTest, MaxDurationSurvivesReconnects) {
  timers.updatePolicies({{"reconnect_timeout", 100}, {"max_duration", 5}, {"session_timers_owner", "agent"}});
  auto start = clock.Now();
  timers.onSessionEvent(ev("S1", true));
  clock.Advance(2s);
  timers.onSessionEvent(ev("S1", false));
  clock.Advance(2s);
  timers.onSessionEvent(ev("S1", true));
  EXPECT_EQ(timers.maxDeadline(), start + 5s);
  clock.Advance(1s - 1ms);
  EXPECT_EQ(clock.Pending(), 1u);  // not due yet
  clock.Advance(1ms);
  EXPECT_EQ(clock.Pending(), 0u);
  ASSERT_TRUE(fired.waitFor(1));
  EXPECT_EQ(fired.calls[0].first, "max_duration");
  // A fired timer is left alone by a reconnect: no second fire.
  timers.onSessionEvent(ev("S1", true));
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(10s);
  EXPECT_EQ(fired.count(), 1u);
}

TEST_F(TimersTest, OwnershipLossStopsTimersAndFiresNothing) {
  timers.updatePolicies({{"reconnect_timeout", 3}, {"max_duration", 3}, {"session_timers_owner", "agent"}});
  timers.onSessionEvent(ev("S1", true));
  timers.onSessionEvent(ev("S1", false));
  timers.updatePolicies({{"reconnect_timeout", 3}});  // no owner: the broker keeps the timers
  EXPECT_FALSE(timers.disconnectArmed());
  EXPECT_FALSE(timers.maxDurationArmed());
  EXPECT_EQ(timers.snapshot().sessionID, "S1");
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(10s);

  // Not delegated: nothing is armed at all.
  timers.onSessionEvent(ev("S2", true));
  EXPECT_FALSE(timers.maxDurationArmed());
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(10s);
  EXPECT_EQ(fired.count(), 0u);
}

TEST_F(TimersTest, StopForAndStopClear) {
  timers.updatePolicies({{"reconnect_timeout", 100}, {"max_duration", 100}, {"session_timers_owner", "agent"}});
  timers.onSessionEvent(ev("S1", true));
  EXPECT_FALSE(timers.stopFor("OTHER"));
  EXPECT_TRUE(timers.maxDurationArmed());
  EXPECT_TRUE(timers.stopFor("S1"));
  EXPECT_FALSE(timers.maxDurationArmed());
  EXPECT_FALSE(timers.maxDeadline());
  EXPECT_EQ(timers.snapshot().sessionID, "");
  // A disconnect without a snapshot arms nothing.
  timers.onSessionEvent(ev("S1", false));
  EXPECT_FALSE(timers.disconnectArmed());

  timers.onSessionEvent(ev("S1", true));
  timers.onSessionEvent(ev("S1", false));
  timers.stop();
  EXPECT_FALSE(timers.disconnectArmed());
  EXPECT_FALSE(timers.maxDurationArmed());
  EXPECT_TRUE(timers.stopFor(""));
}

// The action runs on the timer's own task and may call back into the
// timers (a verified stop clears them), also while another thread holds a
// session lock and calls stopFor: no deadlock.
TEST(SessionTimersTest, ActionCallingBackIntoTheTimersDoesNotDeadlock) {
  auto sink = std::make_shared<tqservice::stoptest::LogSink>();
  std::mutex sessionMu;  // stands in for the agent's session lock
  std::atomic<int> done{0};
  ManualClock clock;
  SessionTimers* self = nullptr;
  SessionTimers timers(
      tqservice::stoptest::captureLogger(sink),
      [&](const std::string&, const TimerSnapshot& snap) {
        {
          std::lock_guard lk(sessionMu);  // session lock, then the timers' lock
          self->stopFor(snap.sessionID);
        }
        done++;
      },
      clock);
  self = &timers;
  timers.updatePolicies({{"max_duration", 1}, {"session_timers_owner", "agent"}});
  timers.onSessionEvent(ev("S1", true));
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) {
      std::lock_guard lk(sessionMu);
      timers.stopFor("S9");
    }
  });
  clock.Advance(1s);  // fires while the other thread takes both locks
  other.join();
  ASSERT_TRUE(WaitUntil([&] { return done > 0; }));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(timers.snapshot().sessionID, "");
}

TEST(SessionTimersTest, NoExecutorIsLogged) {
  auto sink = std::make_shared<tqservice::stoptest::LogSink>();
  ManualClock clock;
  SessionTimers timers(tqservice::stoptest::captureLogger(sink), nullptr, clock);
  timers.updatePolicies({{"max_duration", 1}, {"session_timers_owner", "agent"}});
  timers.onSessionEvent(ev("S1", true));
  clock.Advance(1s);
  EXPECT_TRUE(WaitUntil([&] { return sink->contains("session timer has no executor wired; session left running"); }));
}

}  // namespace
}  // namespace tq::agent
