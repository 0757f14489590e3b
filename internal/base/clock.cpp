/*
 * Supplies the real clock, whose timers go to the shared timer queue and whose waits block on the
 * context directly. It also supplies the default WaitUntil for other clocks, which wakes one
 * condition variable from either a scheduled timer entry or a context callback.
 */
#include "internal/base/clock.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/base/timer_queue.h"

namespace tq {

namespace {

class RealClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  uint64_t Schedule(time_point when, std::function<void()> fn) override {
    return detail::TimerQueue::Shared().Schedule(when, std::move(fn));
  }
  bool Cancel(uint64_t id) override { return detail::TimerQueue::Shared().Cancel(id); }
  // A plain timed wait on the context: no timer-thread round trip.
  bool WaitUntil(const Context& ctx, time_point when) override {
    if (ctx.Done()) return false;
    auto left = when - Now();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    // Context::WaitFor is true when the context ended, hence the negation.
    return !ctx.WaitFor(left);
  }
};

}  // namespace

Clock& Clock::Real() {
  static Clock* c = new RealClock;  // outlives every static that may hold a timer
  return *c;
}

bool Clock::WaitUntil(const Context& ctx, time_point when) {
  if (ctx.Done()) return false;
  if (Now() >= when) return true;
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool due = false;
    bool ended = false;
  };
  // Shared ownership keeps the waiter alive for a timer callback still running after return, since
  // Cancel does not wait for it.
  auto w = std::make_shared<Waiter>();
  uint64_t id = Schedule(when, [w] {
    std::lock_guard lk(w->mu);
    w->due = true;
    w->cv.notify_all();
  });
  {
    Registration reg = ctx.OnDone([w] {
      std::lock_guard lk(w->mu);
      w->ended = true;
      w->cv.notify_all();
    });
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->due || w->ended; });
  }
  Cancel(id);
  std::lock_guard lk(w->mu);
  // When the timer and the context have both fired, cancellation wins and the result is false.
  return w->due && !w->ended;
}

Status SleepFor(const Context& ctx, Clock& clock, std::chrono::nanoseconds d) {
  if (clock.WaitFor(ctx, d)) return Ok();
  if (auto e = ctx.Err()) return Fail(*e);
  return Fail(ErrCanceled);
}

}  // namespace tq
