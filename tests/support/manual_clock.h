// A clock for tests: time stands still until the test moves it. Advance runs
// every timer that falls due on the calling thread, in time order, so a test
// knows that once Advance returns, everything due has fired.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/timer_queue.h"

namespace tq {

class ManualClock final : public Clock {
 public:
  // Far from zero, so that `Now() - d` never underflows in the code under test.
  explicit ManualClock(time_point start = time_point(std::chrono::hours(24))) : now_(start) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }

  // An entry due at or before Now() runs on the next Advance (Advance(0) runs
  // it): never inside Schedule, whose caller may hold the lock the callback
  // takes.
  uint64_t Schedule(time_point when, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    uint64_t id = timers_.Add(when, std::move(fn));
    changed_.notify_all();
    return id;
  }

  bool Cancel(uint64_t id) override {
    std::optional<std::function<void()>> dead;  // destroyed after unlocking
    std::lock_guard lk(mu_);
    dead = timers_.Remove(id);
    changed_.notify_all();
    return dead.has_value();
  }

  // With auto-advance on, the wait moves the clock to its end instead of
  // blocking; otherwise it blocks until another thread advances past `when`.
  bool WaitUntil(const Context& ctx, time_point when) override {
    bool autoAdvance;
    {
      std::lock_guard lk(mu_);
      autoAdvance = autoAdvance_;
    }
    if (!autoAdvance) return Clock::WaitUntil(ctx, when);
    if (ctx.Done()) return false;
    auto now = Now();
    if (when > now) Advance(when - now);
    return !ctx.Done();
  }

  // Moves time forward by `d`, running each entry that falls due on this
  // thread (Now() reads the entry's due time while it runs), including entries
  // that callbacks schedule within the span. Not to be called from a callback.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard serial(advanceMu_);
    std::unique_lock lk(mu_);
    time_point target = now_ + std::max(d, std::chrono::nanoseconds::zero());
    while (auto due = timers_.PopDue(target)) {
      if (due->first > now_) now_ = due->first;
      lk.unlock();
      due->second();
      due->second = nullptr;  // captured state dies outside the lock too
      lk.lock();
    }
    now_ = target;
    changed_.notify_all();
  }

  // Entries scheduled and not yet run: armed timers, tickers, sleeping waits.
  size_t Pending() const {
    std::lock_guard lk(mu_);
    return timers_.size();
  }

  // Blocks (in real time, at most `limit`) until at least `n` entries are
  // pending: another thread has armed its timer or gone to sleep, so an
  // Advance now reaches it. True when that happened.
  bool AwaitPending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] { return timers_.size() >= n; });
  }

  // For code that only sleeps, run on the test's own thread.
  void SetAutoAdvance(bool on) {
    std::lock_guard lk(mu_);
    autoAdvance_ = on;
  }

 private:
  std::mutex advanceMu_;  // one Advance at a time, so entries run in order
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  time_point now_;
  detail::TimerSet timers_;
  bool autoAdvance_ = false;
};

}  // namespace tq
