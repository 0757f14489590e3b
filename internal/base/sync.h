// Channels, waiting on several sources at once, tickers, timers, wait groups.
// Every blocking call takes a Context (or a duration) and wakes as soon as it
// ends: waits are condition variables woken by the context's callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tq {

// "channel closed": receiving from a closed, drained channel; sending to a
// closed one.
extern const Error ErrChannelClosed;

// Something WaitAny can wait for. Wake callbacks are called with the source's
// lock held: they must only flag and notify (never call back into the source).
// Destroying the Registration guarantees the callback is not running anymore.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when a receive would not block (a value is there, or it is closed).
  virtual bool ready() const = 0;
  virtual Registration Subscribe(std::function<void()> wake) const = 0;
};

// Waits until one of `sources` is ready and returns its index (the lowest
// when several are), or -1 once `ctx` has ended (checked first, so a busy
// source cannot hide a shutdown). The caller then receives from the source;
// with several consumers of one source the receive may find it empty again.
int WaitAny(const Context& ctx, std::span<const Waitable* const> sources);
inline int WaitAny(const Context& ctx, std::initializer_list<const Waitable*> sources) {
  return WaitAny(ctx, std::span<const Waitable* const>(sources.begin(), sources.size()));
}

// WaitAny that also returns kWaitDeadline once `clock` reaches `when`. The
// deadline is looked at after the context and before the sources, so a busy
// source cannot hold it back. On the real clock the wait itself is timed, so
// passing the deadline wakes no other thread.
inline constexpr int kWaitDeadline = -2;
int WaitAnyUntil(const Context& ctx, std::span<const Waitable* const> sources, Clock& clock, Clock::time_point when);
inline int WaitAnyUntil(const Context& ctx, std::initializer_list<const Waitable*> sources, Clock& clock,
                        Clock::time_point when) {
  return WaitAnyUntil(ctx, std::span<const Waitable* const>(sources.begin(), sources.size()), clock, when);
}

namespace detail {
// Subscribers of a Waitable; used under the owner's lock.
class WakeList {
 public:
  uint64_t Add(std::function<void()> cb) {
    uint64_t id = next_++;
    cbs_.emplace(id, std::move(cb));
    return id;
  }
  void Remove(uint64_t id) { cbs_.erase(id); }
  void NotifyAll() const {
    for (auto& [id, cb] : cbs_) cb();
  }

 private:
  std::map<uint64_t, std::function<void()>> cbs_;
  uint64_t next_ = 1;
};
}  // namespace detail

// A bounded FIFO channel for many producers and consumers.
template <typename T>
class Channel final : public Waitable {
 public:
  explicit Channel(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
      wake_.NotifyAll();
    }
    // After unlocking, so that the woken receiver does not block on the
    // lock at once.
    not_empty_.notify_one();
    return true;
  }

  // Blocks while full. ErrChannelClosed when closed, the context's error
  // when it ends first.
  Status Send(const Context& ctx, T v) {
    Registration reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      not_full_.notify_all();
    });
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    if (closed_) return Fail(ErrChannelClosed);
    if (q_.size() < cap_) {
      PushLocked(std::move(v));
      return Ok();
    }
    lk.unlock();  // before reg is released: its callback takes mu_
    return Fail(*ctx.Err());
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return PopLocked();
  }

  // Blocks while empty. Values sent before Close are still received; then
  // ErrChannelClosed. The context's error when it ends first.
  Result<T> Recv(const Context& ctx) {
    Registration reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      not_empty_.notify_all();
    });
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty() || ctx.Done(); });
    if (auto v = PopLocked()) return std::move(*v);
    if (closed_) return Fail(ErrChannelClosed);
    lk.unlock();
    return Fail(*ctx.Err());
  }

  // Nothing when `d` passes or the channel is closed and drained.
  std::optional<T> RecvFor(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu_);
    not_empty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
    return PopLocked();
  }

  // Wakes every waiter; later sends fail, queued values stay receivable.
  void Close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    wake_.NotifyAll();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

  bool ready() const override {
    std::lock_guard lk(mu_);
    return closed_ || !q_.empty();
  }
  Registration Subscribe(std::function<void()> wake) const override {
    std::lock_guard lk(mu_);
    uint64_t id = wake_.Add(std::move(wake));
    return Registration([this, id] {
      std::lock_guard lk2(mu_);
      wake_.Remove(id);
    });
  }

 private:
  void PushLocked(T v) {
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    wake_.NotifyAll();
  }
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> q_;
  bool closed_ = false;
  mutable detail::WakeList wake_;
};

// Delivers the current time every `period` through a one-slot channel; ticks
// are dropped while the receiver is slow (the slot is full). The first tick
// comes one period after start or Reset. Runs on `clock`'s timer machinery;
// the clock must outlive the ticker.
class Ticker final : public Waitable {
 public:
  explicit Ticker(std::chrono::nanoseconds period, Clock& clock = Clock::Real());
  ~Ticker() override;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Restarts with a new period (also after Stop); a tick not yet received is
  // discarded.
  void Reset(std::chrono::nanoseconds period);
  // No more ticks; a tick already delivered stays receivable.
  void Stop();

  Channel<Clock::time_point>& C();
  std::optional<Clock::time_point> TryRecv() { return C().TryRecv(); }
  bool ready() const override;
  Registration Subscribe(std::function<void()> wake) const override;

  struct State;  // shared with the timer thread; opaque

 private:
  std::shared_ptr<State> s_;
};

// Fires once, `d` after start or Reset, through a one-slot channel, on
// `clock`'s timer machinery; the clock must outlive the timer.
class Timer final : public Waitable {
 public:
  // A stopped timer: arm it with Reset.
  explicit Timer(Clock& clock = Clock::Real());
  explicit Timer(std::chrono::nanoseconds d, Clock& clock = Clock::Real());
  ~Timer() override;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // True if this call prevented a pending fire. A fired value not yet
  // received is discarded, so a later receive never sees a stale fire.
  bool Stop();
  // Re-arms to fire `d` from now; returns what Stop would have returned.
  bool Reset(std::chrono::nanoseconds d);

  Channel<Clock::time_point>& C();
  std::optional<Clock::time_point> TryRecv() { return C().TryRecv(); }
  bool ready() const override;
  Registration Subscribe(std::function<void()> wake) const override;

  struct State;  // shared with the timer thread; opaque

 private:
  std::shared_ptr<State> s_;
};

// Counts outstanding tasks; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // True if the count reached zero within `d`.
  bool WaitFor(std::chrono::nanoseconds d);
  // The context's error if it ends first.
  [[nodiscard]] Status Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace tq
