#include "internal/base/timer_queue.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/sysio.h"

namespace tq::detail {

struct TimerQueue::Impl {
  std::mutex mu;
  std::condition_variable cv;
  TimerSet timers;
  bool stop = false;
  std::thread thread;

  void Run() {
    std::unique_lock lk(mu);
    while (!stop) {
      auto next = timers.Next();
      if (!next) {
        cv.wait(lk);
        continue;
      }
      if (Clock::now() < *next) {
        cv.wait_until(lk, *next);
        continue;
      }
      std::function<void()> fn = std::move(timers.PopDue(*next)->second);
      lk.unlock();
      fn();
      fn = nullptr;  // destroy captured state outside the lock too
      lk.lock();
    }
  }
};

TimerQueue::TimerQueue() : impl_(new Impl) {
  impl_->thread = std::thread([this] {
    // Signals belong to the program's own threads (and WithSignals).
    sysio::BlockSignalsInThisThread();
    impl_->Run();
  });
}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
  delete impl_;
}

TimerQueue& TimerQueue::Shared() {
  // Deliberately never destroyed: objects with static storage may still own
  // timers while statics are torn down at exit.
  static TimerQueue* q = new TimerQueue;
  return *q;
}

uint64_t TimerQueue::Schedule(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  auto next = impl_->timers.Next();
  bool earliest = !next || when < *next;
  uint64_t id = impl_->timers.Add(when, std::move(fn));
  if (earliest) impl_->cv.notify_all();
  return id;
}

bool TimerQueue::Cancel(uint64_t id) {
  std::optional<std::function<void()>> dead;  // destroyed after unlocking
  std::lock_guard lk(impl_->mu);
  dead = impl_->timers.Remove(id);
  return dead.has_value();
}

}  // namespace tq::detail
