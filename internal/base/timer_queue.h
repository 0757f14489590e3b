// The timer machinery behind the clocks: callbacks ordered by due time, and
// the one process-wide thread that runs them for the real clock, so that a
// context with a deadline or a ticker costs an entry in a queue, not a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace tq::detail {

// Pending callbacks ordered by due time (ties in scheduling order). Not
// thread-safe: its owner locks.
class TimerSet {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  uint64_t Add(time_point when, std::function<void()> fn) {
    uint64_t id = next_id_++;
    order_.emplace(when, id);
    entries_.emplace(id, std::make_pair(when, std::move(fn)));
    return id;
  }
  // The removed callback, so the caller can destroy it outside its lock.
  std::optional<std::function<void()>> Remove(uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    order_.erase({it->second.first, id});
    auto fn = std::move(it->second.second);
    entries_.erase(it);
    return fn;
  }
  std::optional<time_point> Next() const {
    if (order_.empty()) return std::nullopt;
    return order_.begin()->first;
  }
  // Takes the earliest entry if it is due at `now`.
  std::optional<std::pair<time_point, std::function<void()>>> PopDue(time_point now) {
    if (order_.empty() || order_.begin()->first > now) return std::nullopt;
    auto [when, id] = *order_.begin();
    order_.erase(order_.begin());
    auto it = entries_.find(id);
    auto fn = std::move(it->second.second);
    entries_.erase(it);
    return std::make_pair(when, std::move(fn));
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::set<std::pair<time_point, uint64_t>> order_;
  std::map<uint64_t, std::pair<time_point, std::function<void()>>> entries_;
  uint64_t next_id_ = 1;
};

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
