// The time source of the code's own timers, tickers and waits. Production
// code uses Clock::Real() (steady_clock, the shared timer thread); tests pass
// a ManualClock (internal/base/testing/manual_clock.h) and move time forward
// themselves, so a 12-hour rule is checked without waiting 12 hours.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tq {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The process-wide real clock; never destroyed.
  static Clock& Real();

  virtual time_point Now() const = 0;
  // Runs `fn` once at `when` (or soon after) on the clock's timer machinery.
  // Callbacks must be short and must not block. Returns an id for Cancel.
  virtual uint64_t Schedule(time_point when, std::function<void()> fn) = 0;
  // Removes a pending entry; true if it had not started. Does not wait for a
  // running callback: owners guard their state with their own lock.
  virtual bool Cancel(uint64_t id) = 0;
  // Blocks until `when` or until `ctx` ends, whichever comes first; true when
  // `when` was reached with `ctx` still live. Cancellation wakes it at once.
  virtual bool WaitUntil(const Context& ctx, time_point when);
  bool WaitFor(const Context& ctx, std::chrono::nanoseconds d) { return WaitUntil(ctx, Now() + d); }
};

// Sleeps for `d` of `clock`'s time; the context's error if it ends first.
[[nodiscard]] Status SleepFor(const Context& ctx, Clock& clock, std::chrono::nanoseconds d);

}  // namespace tq
