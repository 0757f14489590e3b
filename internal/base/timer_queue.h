// One process-wide thread that fires deadlines, tickers and timers, so that a
// context with a deadline or a ticker costs an entry in a queue, not a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tq::detail {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // The shared queue; its thread starts on first use and lives until exit.
  static TimerQueue& Shared();

  // Runs `fn` on the queue's thread at `when` (or soon after). Callbacks must
  // be short: every other timer waits for them. Returns an id for Cancel.
  uint64_t Schedule(Clock::time_point when, std::function<void()> fn);
  // Removes a pending entry; true if it had not started. Does not wait for a
  // running callback: owners guard their state with their own lock.
  bool Cancel(uint64_t id);

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tq::detail
