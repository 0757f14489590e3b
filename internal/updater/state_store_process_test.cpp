// StateStore shared by real processes: the lock keeps concurrent writers from
// losing updates, and a writer killed mid-update leaves a usable file.
#include "internal/updater/state_store.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/updater/state_store_fixture.h"
#include "tests/support/procs.h"
#include "tests/support/programs.h"
#include "tests/support/temp_root.h"

namespace tq::updater {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

using StateStoreTest = StateStoreFixture;

// A second process updating the same state through its own StateStore.
std::unique_ptr<testsupport::Child> spawnHelper(const std::string& dir, const std::string& arg) {
  return std::make_unique<testsupport::Child>(
      std::vector<std::string>{testsupport::TestProgramPath(testsupport::TestProgram::kUpdaterState), dir, arg});
}

// The exit code, or 128 + the signal that ended it; -1 when it did not end.
int waitExit(testsupport::Child& c) {
  auto r = c.Wait(60s);
  if (!r) return -1;
  return r->signal != 0 ? 128 + r->signal : r->exit_code;
}

TEST_F(StateStoreTest, TwoProcessesLoseNoUpdate) {
  auto a = spawnHelper(root_, "200");
  auto b = spawnHelper(root_, "200");
  ASSERT_TRUE(a->started()) << a->startError();
  ASSERT_TRUE(b->started()) << b->startError();
  EXPECT_EQ(waitExit(*a), 0);
  EXPECT_EQ(waitExit(*b), 0);
  auto s = NewStateStore(root_).Load();
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_EQ(s->ConsecutiveFailures, 400);
  EXPECT_EQ(entries(), std::vector<std::string>{"update.json"});
}

TEST_F(StateStoreTest, KilledWriterNeverCorruptsAndItsLockIsTakenOver) {
  auto store = NewStateStore(root_);
  // Two attempts without a pause: the dead holder's lock must go on the
  // first and the lock be ours on the second, or the update fails.
  store.setLockTiming({.attempts = 2, .retryDelay = milliseconds{0}});
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 15000);
  int64_t last = 0;
  for (int round = 0; round < 25; ++round) {
    auto helper = spawnHelper(root_, "loop");
    ASSERT_TRUE(helper->started()) << helper->startError();
    // Kill it only once it is busy updating, at a random point after that.
    auto deadline = steady_clock::now() + seconds{10};
    while (steady_clock::now() < deadline) {
      auto cur = store.Load();
      if (cur && cur->ConsecutiveFailures > last) break;
      std::this_thread::sleep_for(microseconds{200});
    }
    std::this_thread::sleep_for(microseconds{delayUs(rng)});
    ASSERT_TRUE(helper->Signal(SIGKILL));
    ASSERT_EQ(waitExit(*helper), 128 + SIGKILL);

    auto s = store.Load();
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().what();
    EXPECT_GE(s->ConsecutiveFailures, last);
    auto st = store.Update(increment);
    ASSERT_TRUE(st) << "round " << round << ": " << st.error().what();
    auto after = store.Load();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->ConsecutiveFailures, s->ConsecutiveFailures + 1);
    last = after->ConsecutiveFailures;
    EXPECT_FALSE(fs::exists(store.lockPath()));
  }
  EXPECT_GE(last, 50);  // every helper wrote before it was killed
}

}  // namespace
}  // namespace tq::updater
