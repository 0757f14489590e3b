// Cancellation and deadlines shared by every blocking operation.
//
// A Context is a cheap, copyable handle on shared state. It ends when it is
// cancelled, when its deadline passes, or when its parent ends. Blocking code
// honours it either by waiting on it directly (WaitFor, SleepFor) or by
// registering a wake-up callback with OnDone that interrupts its own wait
// (a condition variable, a poll on an eventfd, ...), so cancellation takes
// effect immediately rather than at the next poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace tq {

// "context canceled" / "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// Undoes a subscription when destroyed (or on Release()). Move-only. What it
// guarantees is up to whoever issued it; for Context::OnDone and the
// Waitable sources in sync.h it is: afterwards the callback is not running
// and will never run (unless Release is called from inside the callback).
class [[nodiscard]] Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> release) : release_(std::move(release)) {}
  Registration(Registration&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Release();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Release(); }

  void Release() {
    if (release_) std::exchange(release_, nullptr)();
  }
  explicit operator bool() const { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

// Idempotent and thread-safe. Holds the context weakly: calling it after every
// handle on the context is gone does nothing.
using CancelFunc = std::function<void()>;

namespace detail {
struct ContextState;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A default-constructed Context is Background().
  Context();
  // Never ends; has no deadline. Subscribing to it costs nothing.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded (possibly inherited from the parent)
  // once Done(), otherwise nothing.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `cb` once when the context ends: on the thread that cancels it (or
  // the shared timer thread for deadlines), or immediately on the calling
  // thread when it has already ended. Callbacks must be short and must not
  // block: they are wake-ups, not work. Destroying the Registration
  // unsubscribes and waits for a concurrently running `cb` to return (except
  // when destroyed from inside `cb` itself).
  [[nodiscard]] Registration OnDone(std::function<void()> cb) const;

  // Blocks until the context ends or `d` passes; true if it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until the context ends. Never returns for Background().
  void Wait() const;

  // Same underlying context.
  bool operator==(const Context& o) const { return s_ == o.s_; }

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithSignals(const Context&, std::initializer_list<int>);
  std::shared_ptr<detail::ContextState> s_;
};

// A child that also ends when `cancel` is called. Cancelling the child never
// affects the parent; a child unsubscribes from its parent when it is
// cancelled or destroyed, so long-lived parents do not accumulate children.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that ends with ErrDeadlineExceeded at `deadline` (or earlier with
// the parent). Calling `cancel` early releases its timer.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);

// Cancels its context when destroyed, or earlier when called; calling it
// again does nothing. Move-only, so the cancel cannot be forgotten on an
// early return.
class [[nodiscard]] ScopedCancel {
 public:
  ScopedCancel() = default;
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ScopedCancel(ScopedCancel&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  ScopedCancel& operator=(ScopedCancel&& o) noexcept {
    if (this != &o) {
      (*this)();
      f_ = std::exchange(o.f_, nullptr);
    }
    return *this;
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  ~ScopedCancel() { (*this)(); }

  void operator()() {
    if (f_) std::exchange(f_, nullptr)();
  }

 private:
  CancelFunc f_;
};

// A context and the cancel that ends it with the scope:
// `auto [ctx, cancel] = WithTimeout(parent, 5s);`.
struct [[nodiscard]] ScopedContext {
  Context ctx;
  ScopedCancel cancel;
};

// A child that ends with ErrDeadlineExceeded after `timeout`, and is
// cancelled at the latest when the returned object goes out of scope.
ScopedContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// Sleeps for `d`; returns the context's error if it ends first.
[[nodiscard]] Status SleepFor(const Context& ctx, std::chrono::nanoseconds d);

// Blocks the given signals (default SIGINT, SIGTERM) in the calling thread so
// that threads created afterwards inherit the mask. Call it first thing in
// main, before any thread starts: WithSignals can only receive a signal that
// every thread blocks (otherwise the kernel delivers it to a thread that does
// not, with the default action of terminating the process).
void BlockSignalsForWaiting(std::initializer_list<int> signals = {});

// A child of `parent` cancelled (ErrCanceled) when one of `signals` (default
// SIGINT, SIGTERM) arrives. A helper thread waits on a signalfd; it ends when
// the returned context ends or is dropped. Meant for one use per process (the
// foreground host): two live WithSignals contexts would compete for a signal.
Context WithSignals(const Context& parent, std::initializer_list<int> signals = {});

}  // namespace tq
