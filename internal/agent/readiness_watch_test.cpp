/*
 * Tests ReadinessWatch with a manual clock, so ticks happen only when the test advances time.
 * Looks and beats are counted in atomics because the callbacks run on the watch thread.
 */
#include "internal/agent/readiness_watch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"

namespace tq::agent {
namespace {

using namespace std::chrono_literals;

TEST(ReadinessWatchWorker, AsksOnceWhenReadyThenMayStartAgain) {
  ManualClock clock;
  std::atomic<int> looks{0}, beats{0};
  std::atomic<bool> ready{false};
  ReadinessWatch w(
      5s, clock,
      [&](const Context&) {
        ++looks;
        return ready.load();
      },
      [&] { ++beats; });
  w.start(Context::Background());
  w.start(Context::Background());  // already watching: no second thread
  EXPECT_TRUE(w.watching());
  // Each period's tick is one look; nothing is asked before the first.
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(looks, 0);
  for (int i = 1; i <= 2; ++i) {
    clock.Advance(5s);
    ASSERT_TRUE(WaitUntil([&] { return looks == i; }));
  }
  ready = true;
  clock.Advance(5s);
  // The thread clears watching after its single beat. The later start() must then join that
  // finished thread before launching a new one.
  ASSERT_TRUE(WaitUntil([&] { return !w.watching(); }));
  EXPECT_EQ(beats, 1);

  w.start(Context::Background());
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(5s);
  ASSERT_TRUE(WaitUntil([&] { return !w.watching(); }));
  EXPECT_EQ(beats, 2);
}

TEST(ReadinessWatchWorker, DestructionEndsARunningWatch) {
  ManualClock clock;
  std::atomic<int> beats{0};
  {
    ReadinessWatch w(
        1h, clock, [](const Context&) { return true; }, [&] { ++beats; });
    w.start(Context::Background());
    EXPECT_TRUE(w.watching());
  }  // joins without the period ever passing
  // The destructor cancels the context, so the one-hour tick never comes and onReady never runs.
  EXPECT_EQ(beats, 0);
}

}  // namespace
}  // namespace tq::agent
