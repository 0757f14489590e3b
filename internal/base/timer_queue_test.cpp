#include "internal/base/timer_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tq::detail {
namespace {

using namespace std::chrono_literals;
using Clock = TimerQueue::Clock;

// What ran, in order, on a queue of its own.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;

  std::function<void()> Entry(std::string name) {
    return [this, name] {
      std::lock_guard lk(mu);
      ran.push_back(name);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return ran.size() >= n; });
  }
};

// The thread sleeps until its earliest entry; entries added, moved ahead of
// it or cancelled while it sleeps must still run in due order, and a
// cancelled head must not strand the ones behind it.
TEST(TimerQueue, EarlierAndCancelledHeadsWhileTheThreadSleeps) {
  TimerQueue q;
  Log log;
  auto t0 = Clock::now();
  q.Schedule(t0 + 400ms, log.Entry("late"));
  uint64_t head = q.Schedule(t0 + 150ms, log.Entry("cancelled"));
  q.Schedule(t0 + 250ms, log.Entry("middle"));
  q.Schedule(t0 + 50ms, log.Entry("early"));  // ahead of everything while the thread sleeps
  EXPECT_TRUE(q.Cancel(head));
  EXPECT_FALSE(q.Cancel(head));
  ASSERT_TRUE(log.WaitFor(3));
  std::lock_guard lk(log.mu);
  EXPECT_EQ(log.ran, (std::vector<std::string>{"early", "middle", "late"}));
}

TEST(TimerQueue, DueEntriesAndEntriesAddedByCallbacksRun) {
  TimerQueue q;
  Log log;
  q.Schedule(Clock::now() - 1s, log.Entry("past"));
  q.Schedule(Clock::now() + 20ms, [&] { q.Schedule(Clock::now() + 20ms, log.Entry("nested")); });
  ASSERT_TRUE(log.WaitFor(2));
  std::lock_guard lk(log.mu);
  EXPECT_EQ(log.ran, (std::vector<std::string>{"past", "nested"}));
}

// An idle queue and one with a far entry both shut down at once.
TEST(TimerQueue, DestroyedWhileSleeping) {
  { TimerQueue idle; }
  Log log;
  {
    TimerQueue q;
    q.Schedule(Clock::now() + 1h, log.Entry("never"));
  }
  std::lock_guard lk(log.mu);
  EXPECT_TRUE(log.ran.empty());
}

}  // namespace
}  // namespace tq::detail
