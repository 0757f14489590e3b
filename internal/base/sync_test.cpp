#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/manual_clock.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Channel, BoundedFifoWithCloseAndDrain) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_TRUE(ch.ready());
  auto v = ch.Recv(Context::Background());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 2);  // queued before Close: still delivered
  auto end = ch.Recv(Context::Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), ErrChannelClosed));
  EXPECT_FALSE(ch.RecvFor(10ms).has_value());
  auto st = ch.Send(Context::Background(), 5);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrChannelClosed));
}

TEST(Channel, BlockedSendAndRecvWakeOnValueOrCancel) {
  Channel<std::string> ch(1);
  // Receiver woken by a value from another thread.
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ch.Send(Context::Background(), "a").has_value());
    EXPECT_TRUE(ch.Send(Context::Background(), "b").has_value());  // blocks until "a" is taken
  });
  EXPECT_EQ(ch.Recv(Context::Background()).value(), "a");
  EXPECT_EQ(ch.RecvFor(5s), "b");
  producer.join();

  // Both blocked directions end with the context's error on cancel.
  auto [ctx, cancel] = WithCancel(Context::Background());
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  Channel<int> empty(1);
  std::optional<Error> send_err, recv_err;
  std::thread s([&] { send_err = full.Send(ctx, 1).error(); });
  std::thread r([&] { recv_err = empty.Recv(ctx).error(); });
  std::this_thread::sleep_for(20ms);
  auto start = Clock::now();
  cancel();
  s.join();
  r.join();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(Is(*send_err, ErrCanceled));
  EXPECT_TRUE(Is(*recv_err, ErrCanceled));
  EXPECT_EQ(full.size(), 1u);
}

TEST(Channel, ManyProducersConsumersLoseNothing) {
  Channel<int> ch(4);
  constexpr int kPer = 500;
  std::atomic<long> sum{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < 3; ++p)
    ts.emplace_back([&] {
      for (int i = 1; i <= kPer; ++i) ASSERT_TRUE(ch.Send(Context::Background(), i).has_value());
    });
  std::vector<std::thread> cs;
  for (int c = 0; c < 2; ++c)
    cs.emplace_back([&] {
      while (auto v = ch.Recv(Context::Background())) sum += *v;
    });
  for (auto& t : ts) t.join();
  ch.Close();
  for (auto& t : cs) t.join();
  EXPECT_EQ(sum, 3L * kPer * (kPer + 1) / 2);
}

TEST(WaitAny, ReturnsLowestReadyIndexOrMinusOneOnCancel) {
  Channel<int> a(1), b(1);
  ASSERT_TRUE(b.TrySend(2));
  ASSERT_TRUE(a.TrySend(1));
  EXPECT_EQ(WaitAny(Context::Background(), {&a, &b}), 0);
  (void)a.TryRecv();
  EXPECT_EQ(WaitAny(Context::Background(), {&a, &b}), 1);
  (void)b.TryRecv();

  // A source that becomes ready later wakes the waiter.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(b.TrySend(7));
  });
  EXPECT_EQ(WaitAny(Context::Background(), {&a, &b}), 1);
  EXPECT_EQ(b.TryRecv(), 7);
  t.join();

  // Cancellation wins even over a ready source.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread c([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Clock::now();
  EXPECT_EQ(WaitAny(ctx, {&a, &b}), -1);
  EXPECT_LT(Clock::now() - start, 1s);
  c.join();
  ASSERT_TRUE(a.TrySend(1));
  EXPECT_EQ(WaitAny(ctx, {&a}), -1);

  // A deadline ends it too.
  auto [dctx, dcancel] = WithTimeout(Context::Background(), 20ms);
  Channel<int> never(1);
  EXPECT_EQ(WaitAny(dctx, {&never}), -1);
  dcancel();
}

TEST(WaitAny, NoLostWakeupsUnderRace) {
  // Each round a value arrives concurrently with WaitAny's subscription.
  for (int i = 0; i < 300; ++i) {
    Channel<int> ch(1);
    Timer guard(5s);
    std::thread t([&] { ASSERT_TRUE(ch.TrySend(i)); });
    EXPECT_EQ(WaitAny(Context::Background(), {&guard, &ch}), 1);
    t.join();
  }
}

TEST(WaitAnyUntil, DeadlineOnEitherClockBeforeSourcesAfterCancel) {
  // Manual clock: nothing passes the deadline but Advance.
  ManualClock clock;
  Channel<int> ch(1);
  std::atomic<int> got{-100};
  std::thread t([&] { got = WaitAnyUntil(Context::Background(), {&ch}, clock, clock.Now() + 10s); });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got.load(), -100);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(got.load(), kWaitDeadline);
  EXPECT_EQ(clock.Pending(), 0u);

  // A passed deadline comes before a ready source, a live source before a
  // future deadline, cancellation before both.
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_EQ(WaitAnyUntil(Context::Background(), {&ch}, clock, clock.Now()), kWaitDeadline);
  EXPECT_EQ(WaitAnyUntil(Context::Background(), {&ch}, clock, clock.Now() + 1s), 0);
  EXPECT_EQ(clock.Pending(), 0u);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(WaitAnyUntil(ctx, {&ch}, clock, clock.Now()), -1);

  // Real clock: the wait itself is timed.
  (void)ch.TryRecv();
  auto start = Clock::now();
  EXPECT_EQ(WaitAnyUntil(Context::Background(), {&ch}, tq::Clock::Real(), tq::Clock::Real().Now() + 20ms),
            kWaitDeadline);
  EXPECT_GE(Clock::now() - start, 19ms);
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ch.TrySend(3));
  });
  EXPECT_EQ(WaitAnyUntil(Context::Background(), {&ch}, tq::Clock::Real(), tq::Clock::Real().Now() + 1h), 0);
  late.join();
}

// Ticker and Timer logic on a manual clock: each tick and fire happens
// inside Advance, so "none yet" is exact rather than a short real wait.
TEST(Ticker, TicksDropsWhenSlowResetsAndStops) {
  ManualClock clock;
  const auto t0 = clock.Now();
  Ticker ticker(10s, clock);
  clock.Advance(9s);
  EXPECT_FALSE(ticker.TryRecv());

  // Reset at 9 s: the next tick comes a new period later, not at 10 s.
  ticker.Reset(5s);
  clock.Advance(4s);
  EXPECT_FALSE(ticker.TryRecv());
  clock.Advance(1s);
  EXPECT_EQ(ticker.TryRecv(), t0 + 14s);

  // A slow receiver gets the first tick, not a burst; the period stays aligned.
  clock.Advance(12s);
  EXPECT_EQ(ticker.C().size(), 1u);
  EXPECT_EQ(ticker.TryRecv(), t0 + 19s);
  EXPECT_FALSE(ticker.TryRecv());
  clock.Advance(5s);
  EXPECT_EQ(ticker.TryRecv(), t0 + 29s);

  // A tick not yet received is discarded by Reset.
  clock.Advance(5s);
  ticker.Reset(1s);
  EXPECT_FALSE(ticker.TryRecv());
  ticker.Stop();
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(1h);
  EXPECT_FALSE(ticker.TryRecv());
}

TEST(Ticker, RealClockTicksWakeWaitAny) {
  auto start = Clock::now();
  Ticker tk(10ms);
  ASSERT_EQ(WaitAny(Context::Background(), {&tk}), 0);
  EXPECT_TRUE(tk.TryRecv().has_value());
  EXPECT_GE(Clock::now() - start, 9ms);
}

TEST(Timer, FiresOnceStopAndReset) {
  ManualClock clock;
  const auto t0 = clock.Now();
  Timer timer(10s, clock);
  clock.Advance(10s);
  EXPECT_EQ(timer.TryRecv(), t0 + 10s);
  clock.Advance(1h);
  EXPECT_FALSE(timer.TryRecv());  // one-shot
  EXPECT_FALSE(timer.Stop());     // already fired

  EXPECT_FALSE(timer.Reset(20s));
  EXPECT_TRUE(timer.Stop());  // stopped a pending fire
  clock.Advance(1h);
  EXPECT_FALSE(timer.TryRecv());

  Timer idle(clock);
  EXPECT_FALSE(idle.ready());
  EXPECT_FALSE(idle.Reset(1h));
  EXPECT_TRUE(idle.Reset(5s));  // re-arming a pending timer reports it
  clock.Advance(5s - 1ns);
  EXPECT_FALSE(idle.ready());
  clock.Advance(1ns);
  EXPECT_TRUE(idle.ready());

  // A fired value not yet received is discarded by Reset.
  EXPECT_FALSE(idle.Reset(1s));
  EXPECT_FALSE(idle.TryRecv());
  clock.Advance(1s);
  EXPECT_EQ(idle.TryRecv(), clock.Now());

  // The real clock's timer thread fires it too.
  Timer real(5ms);
  EXPECT_TRUE(real.C().RecvFor(2s).has_value());
}

TEST(Timer, DestroyedWhileFiringIsClean) {
  // Many short timers/tickers torn down right as they fire (run under TSan).
  for (int i = 0; i < 200; ++i) {
    Timer t(std::chrono::microseconds(i % 50));
    Ticker k(std::chrono::microseconds(1 + i % 30));
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  // The shared timer thread survived the churn.
  Timer after(1ms);
  EXPECT_TRUE(after.C().RecvFor(2s).has_value());
}

TEST(WaitGroup, WaitsForAllAndHonoursContext) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    wg.Add();
    ts.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 4);
  for (auto& t : ts) t.join();
  EXPECT_TRUE(wg.WaitFor(0ms));

  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(20ms));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto st = wg.Wait(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  wg.Done();
  EXPECT_TRUE(wg.Wait(Context::Background()).has_value());
  cancel();
}

}  // namespace
}  // namespace tq
