#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "tests/support/manual_clock.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AdvanceRunsDueEntriesInTimeOrderAtTheirOwnTime) {
  ManualClock clock;
  const auto t0 = clock.Now();
  std::vector<std::string> ran;
  auto at = [&](std::chrono::nanoseconds d, std::string name) {
    return clock.Schedule(t0 + d, [&, d, name] {
      EXPECT_EQ(clock.Now(), t0 + d) << name;
      ran.push_back(name);
    });
  };
  at(3s, "c");
  at(1s, "a");
  at(2s, "b1");
  at(2s, "b2");  // same time: scheduling order
  uint64_t cancelled = at(2500ms, "cancelled");
  at(5s, "late");
  // An entry scheduled by a callback inside the span runs in the same Advance.
  clock.Schedule(t0 + 1500ms, [&] { clock.Schedule(clock.Now() + 1s, [&] { ran.push_back("nested"); }); });
  EXPECT_TRUE(clock.Cancel(cancelled));
  EXPECT_FALSE(clock.Cancel(cancelled));

  clock.Advance(3s);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b1", "b2", "nested", "c"}));
  EXPECT_EQ(clock.Now(), t0 + 3s);
  EXPECT_EQ(clock.Pending(), 1u);

  // An entry due in the past runs on the next Advance, never inside Schedule.
  clock.Schedule(t0, [&] { ran.push_back("past"); });
  EXPECT_EQ(ran.back(), "c");
  clock.Advance(0s);
  EXPECT_EQ(ran.back(), "past");
}

TEST(ManualClock, WaitEndsWhenTimeIsAdvancedOrTheContextEnds) {
  ManualClock clock;
  const auto t0 = clock.Now();
  auto [ctx, cancel] = WithCancel(Context::Background());

  bool reached = false;
  std::thread waiter([&, ctx = ctx] { reached = clock.WaitUntil(ctx, t0 + 1h); });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(1h - 1ns);
  EXPECT_EQ(clock.Pending(), 1u);  // still asleep
  clock.Advance(1ns);
  waiter.join();
  EXPECT_TRUE(reached);

  Status slept = Ok();
  std::thread sleeper([&, ctx = ctx] { slept = SleepFor(ctx, clock, 1h); });
  ASSERT_TRUE(clock.AwaitPending(1));
  cancel();
  sleeper.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(Is(slept.error(), ErrCanceled));
  EXPECT_EQ(clock.Pending(), 0u);  // the wait removed its entry
  EXPECT_EQ(clock.Now(), t0 + 1h);
  EXPECT_FALSE(clock.WaitFor(ctx, 1s));  // an ended context never waits
}

TEST(ManualClock, AutoAdvanceLetsSleepsPassOnTheCallingThread) {
  ManualClock clock;
  const auto t0 = clock.Now();
  Ticker ticker(3s, clock);
  clock.SetAutoAdvance(true);
  ASSERT_TRUE(SleepFor(Context::Background(), clock, 5s));
  EXPECT_EQ(clock.Now(), t0 + 5s);
  EXPECT_EQ(ticker.TryRecv(), t0 + 3s);  // timers due meanwhile fired
}

TEST(RealClock, CancellationEndsALongWaitPromptly) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status slept = Ok();
  std::thread sleeper([&, ctx = ctx] { slept = SleepFor(ctx, Clock::Real(), 1h); });
  std::this_thread::sleep_for(20ms);  // let it block (a real wait on a real clock)
  auto t = std::chrono::steady_clock::now();
  cancel();
  sleeper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 5s);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(Is(slept.error(), ErrCanceled));

  auto [dctx, dcancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(Clock::Real().WaitFor(dctx, 1h));
  dcancel();
  EXPECT_TRUE(Clock::Real().WaitFor(Context::Background(), 1ms));
}

}  // namespace
}  // namespace tq
