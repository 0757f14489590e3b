#include "internal/base/timer_queue.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace tq::detail {

struct TimerQueue::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::pair<Clock::time_point, uint64_t>> order;
  std::map<uint64_t, std::pair<Clock::time_point, std::function<void()>>> entries;
  uint64_t next_id = 1;
  bool stop = false;
  std::thread thread;

  void Run() {
    std::unique_lock lk(mu);
    while (!stop) {
      if (order.empty()) {
        cv.wait(lk);
        continue;
      }
      auto first = *order.begin();
      if (Clock::now() < first.first) {
        cv.wait_until(lk, first.first);
        continue;
      }
      order.erase(order.begin());
      auto it = entries.find(first.second);
      std::function<void()> fn = std::move(it->second.second);
      entries.erase(it);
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
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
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
  uint64_t id = impl_->next_id++;
  bool earliest = impl_->order.empty() || when < impl_->order.begin()->first;
  impl_->order.emplace(when, id);
  impl_->entries.emplace(id, std::make_pair(when, std::move(fn)));
  if (earliest) impl_->cv.notify_all();
  return id;
}

bool TimerQueue::Cancel(uint64_t id) {
  std::function<void()> dead;  // destroyed after unlocking
  std::lock_guard lk(impl_->mu);
  auto it = impl_->entries.find(id);
  if (it == impl_->entries.end()) return false;
  impl_->order.erase({it->second.first, id});
  dead = std::move(it->second.second);
  impl_->entries.erase(it);
  return true;
}

}  // namespace tq::detail
