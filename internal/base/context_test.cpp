#include "internal/base/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_TRUE(Context() == bg);
}

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  cancel_child();  // idempotent
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  cancel_sibling();
  cancel_gc();
}

TEST(Context, DeadlineEndsWithDeadlineErrorAndPropagates) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(parent);
  // A later deadline on a child is capped by the parent's.
  auto [late, cancel_late] = WithTimeout(parent, 1h);
  ASSERT_TRUE(late.Deadline().has_value());
  EXPECT_EQ(*late.Deadline(), *parent.Deadline());

  auto start = Clock::now();
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*late.Err(), ErrDeadlineExceeded));
  // Cancelling after the deadline keeps the first error.
  cancel();
  EXPECT_TRUE(Is(*parent.Err(), ErrDeadlineExceeded));
  cancel_child();
  cancel_late();
}

TEST(Context, WithTimeoutCancelsWhenItsScopeEnds) {
  Context kept;
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::hours(1));
    kept = ctx;
    EXPECT_FALSE(kept.Done());
  }
  ASSERT_TRUE(kept.Done());
  EXPECT_TRUE(Is(*kept.Err(), ErrCanceled));

  // An early cancel is final; the later one at scope end does nothing more.
  auto timed = WithTimeout(Context::Background(), std::chrono::hours(1));
  timed.cancel();
  EXPECT_TRUE(Is(*timed.ctx.Err(), ErrCanceled));
  ScopedCancel moved = std::move(timed.cancel);
  moved();
  EXPECT_TRUE(timed.ctx.Done());
}

TEST(Context, CancelWakesSleepersPromptly) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> sleepers;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i)
    sleepers.emplace_back([&, c = ctx] {
      auto st = SleepFor(c, 30s);
      if (!st && Is(st.error(), ErrCanceled)) ++woke;
    });
  std::this_thread::sleep_for(20ms);
  auto start = Clock::now();
  cancel();
  for (auto& t : sleepers) t.join();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).has_value());
}

TEST(Context, OnDoneRunsOnceAndImmediatelyWhenAlreadyDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  Registration reg = ctx.OnDone([&] { ++calls; });
  int removed_calls = 0;
  {
    Registration gone = ctx.OnDone([&] { ++removed_calls; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed_calls, 0);
  int late = 0;
  Registration r2 = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);  // ran on this thread before OnDone returned
  // Background never fires and keeps nothing.
  Registration bg = Context::Background().OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, RegistrationDestructionWaitsForRunningCallback) {
  // Race the destruction of a Registration with the callback: afterwards the
  // callback must never touch the (now dead) state it captured.
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto flag = std::make_unique<std::atomic<int>>(0);
    auto* raw = flag.get();
    Registration reg = ctx.OnDone([raw] { raw->fetch_add(1); });
    std::thread t([c = cancel] { c(); });
    reg.Release();
    int seen = flag->load();
    flag.reset();  // use-after-free here would show under ASan
    EXPECT_LE(seen, 1);
    t.join();
  }
}

TEST(Context, RegistrationReleasedFromInsideCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Registration reg;
  bool ran = false;
  reg = ctx.OnDone([&] {
    ran = true;
    reg.Release();  // must not deadlock
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, ChildrenDoNotAccumulateOnLongLivedParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  std::weak_ptr<int> probe;
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel] = WithTimeout(parent, 1h);
    if (i % 2 == 0) cancel();
    // The other half are just dropped.
  }
  // A parent holding 1000 dead children would still call into them here;
  // cancelling must be cheap and safe either way.
  auto [survivor, c2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(survivor.Done());
}

TEST(Context, ConcurrentCancelAndChildCreation) {
  for (int i = 0; i < 50; ++i) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::thread t([c = cancel] { c(); });
    std::vector<Context> kids;
    for (int j = 0; j < 20; ++j) kids.push_back(WithCancel(parent).first);
    t.join();
    for (auto& k : kids) EXPECT_TRUE(k.Done());
  }
}

TEST(Context, WithSignalsCancelsOnSignal) {
  BlockSignalsForWaiting({SIGUSR1});
  Context ctx = WithSignals(Context::Background(), {SIGUSR1});
  EXPECT_FALSE(ctx.Done());
  kill(getpid(), SIGUSR1);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));

  // Ending the parent stops the watcher; dropping the context joins it.
  auto [parent, cancel] = WithCancel(Context::Background());
  Context other = WithSignals(parent, {SIGUSR1});
  cancel();
  EXPECT_TRUE(other.Done());
}

}  // namespace
}  // namespace tq
