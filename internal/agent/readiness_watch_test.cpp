#include "internal/agent/readiness_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tq::agent {
namespace {

using namespace std::chrono_literals;

TEST(ReadinessWatchWorker, AsksOnceWhenReadyThenMayStartAgain) {
  std::atomic<int> looks{0}, beats{0};
  std::atomic<bool> ready{false};
  ReadinessWatch w(
      10ms,
      [&](const Context&) {
        ++looks;
        return ready.load();
      },
      [&] { ++beats; });
  w.start(Context::Background());
  w.start(Context::Background());  // already watching: no second thread
  EXPECT_TRUE(w.watching());
  for (int i = 0; i < 500 && looks < 3; ++i) std::this_thread::sleep_for(5ms);
  ready = true;
  for (int i = 0; i < 500 && w.watching(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(w.watching());
  EXPECT_EQ(beats, 1);

  w.start(Context::Background());
  for (int i = 0; i < 500 && w.watching(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(beats, 2);
}

TEST(ReadinessWatchWorker, DestructionEndsARunningWatch) {
  std::atomic<int> beats{0};
  auto t0 = std::chrono::steady_clock::now();
  {
    ReadinessWatch w(
        1h, [](const Context&) { return true; }, [&] { ++beats; });
    w.start(Context::Background());
    EXPECT_TRUE(w.watching());
  }  // joins without waiting out the period
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(beats, 0);
}

}  // namespace
}  // namespace tq::agent
