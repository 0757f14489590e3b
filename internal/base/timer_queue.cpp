#include "internal/base/timer_queue.h"

#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/sysio.h"

namespace tq::detail {

// The thread sleeps on an alarm set to the earliest entry. Schedule and
// Cancel move the alarm without waking the thread: most entries are request
// deadlines cancelled long before they are due, and each needless wake-up of
// an idle agent is a context switch.
struct TimerQueue::Impl {
  std::mutex mu;
  sysio::Alarm alarm;
  std::optional<Clock::time_point> armed;  // what the alarm is set to
  TimerSet timers;
  bool stop = false;
  std::thread thread;

  // Called with mu held.
  void Rearm() {
    auto next = timers.Next();
    if (next == armed) return;
    alarm.Set(next);
    armed = next;
  }

  void Run() {
    std::unique_lock lk(mu);
    while (!stop) {
      auto next = timers.Next();
      if (!next || Clock::now() < *next) {
        Rearm();
        lk.unlock();
        alarm.Wait();
        lk.lock();
        // A ring is spent; the next Rearm must set the alarm again even
        // for the same time.
        armed.reset();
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
  impl_->alarm.Interrupt();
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
  uint64_t id = impl_->timers.Add(when, std::move(fn));
  impl_->Rearm();
  return id;
}

bool TimerQueue::Cancel(uint64_t id) {
  std::optional<std::function<void()>> dead;  // destroyed after unlocking
  std::lock_guard lk(impl_->mu);
  dead = impl_->timers.Remove(id);
  if (dead) impl_->Rearm();
  return dead.has_value();
}

}  // namespace tq::detail
