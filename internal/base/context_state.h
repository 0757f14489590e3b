// The shared state behind a Context, for the base files that implement parts
// of context.h (the OS-specific signal contexts). Not for use elsewhere.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/timer_queue.h"

namespace tq {

namespace detail {

struct ContextState {
  using Clock = Context::Clock;

  // Background never ends: nothing is stored for its subscribers.
  bool cancellable = true;
  std::optional<Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> ended{false};
  std::optional<Error> err;  // guarded by mu; set once
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback being run by Cancel, so Unregister can wait for it.
  uint64_t running_id = 0;
  std::thread::id running_thread;

  Registration parent_reg;           // our subscription to the parent
  uint64_t timer_id = 0;             // pending deadline in the shared queue
  std::shared_ptr<void> attachment;  // helper owned by the context (signal thread)

  ~ContextState() {
    if (timer_id != 0) TimerQueue::Shared().Cancel(timer_id);
  }

  bool PastDeadline() const { return deadline && Clock::now() >= *deadline; }

  void Cancel(const Error& e) {
    Registration parent;
    uint64_t timer = 0;
    {
      std::lock_guard lk(mu);
      if (err) return;
      // Done() already reports a passed deadline; the error must not change.
      err = PastDeadline() ? ErrDeadlineExceeded : e;
      ended.store(true, std::memory_order_release);
      parent = std::move(parent_reg);
      timer = std::exchange(timer_id, 0);
    }
    cv.notify_all();
    if (timer != 0) TimerQueue::Shared().Cancel(timer);
    parent.Release();
    std::unique_lock lk(mu);
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::function<void()> cb = std::move(it->second);
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(it);
      lk.unlock();
      cb();
      cb = nullptr;
      lk.lock();
      running_id = 0;
      cv.notify_all();
    }
  }

  void Unregister(uint64_t id) {
    std::function<void()> dead;
    std::unique_lock lk(mu);
    auto it = callbacks.find(id);
    if (it != callbacks.end()) {
      dead = std::move(it->second);
      callbacks.erase(it);
      lk.unlock();
      return;
    }
    if (running_thread == std::this_thread::get_id()) return;  // from inside the callback
    cv.wait(lk, [&] { return running_id != id; });
  }

  std::optional<Error> Err() {
    if (ended.load(std::memory_order_acquire)) {
      std::lock_guard lk(mu);
      return err;
    }
    // The timer thread may not have fired yet; the deadline is the truth.
    if (PastDeadline()) return ErrDeadlineExceeded;
    return std::nullopt;
  }
};

}  // namespace detail

}  // namespace tq
