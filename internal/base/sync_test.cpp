#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

TEST(Ticker, TicksDropsWhenSlowResetsAndStops) {
  auto start = Clock::now();
  Ticker tk(10ms);
  ASSERT_EQ(WaitAny(Context::Background(), {&tk}), 0);
  EXPECT_TRUE(tk.TryRecv().has_value());
  EXPECT_GE(Clock::now() - start, 9ms);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(tk.C().size(), 1u);  // one slot: missed ticks are dropped

  // A longer period after Reset: no tick soon after.
  tk.Reset(300ms);
  EXPECT_FALSE(tk.C().RecvFor(100ms).has_value());
  tk.Reset(5ms);
  EXPECT_TRUE(tk.C().RecvFor(2s).has_value());
  tk.Stop();
  (void)tk.TryRecv();
  EXPECT_FALSE(tk.C().RecvFor(50ms).has_value());
}

TEST(Timer, FiresOnceStopAndReset) {
  Timer t(10ms);
  EXPECT_TRUE(t.C().RecvFor(2s).has_value());
  EXPECT_FALSE(t.C().RecvFor(40ms).has_value());  // one-shot
  EXPECT_FALSE(t.Stop());                         // already fired

  EXPECT_FALSE(t.Reset(20ms));
  EXPECT_TRUE(t.Stop());  // stopped a pending fire
  EXPECT_FALSE(t.C().RecvFor(60ms).has_value());

  Timer idle;
  EXPECT_FALSE(idle.ready());
  EXPECT_FALSE(idle.Reset(1h));
  EXPECT_TRUE(idle.Reset(5ms));  // re-arming a pending timer reports it
  EXPECT_TRUE(idle.C().RecvFor(2s).has_value());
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
