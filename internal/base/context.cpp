/*
 * Implements contexts as handles on a shared ContextState. Cancellation sets its error and wakes
 * waiters, deadlines are timer entries on the shared queue, and a child follows its parent through
 * an OnDone callback. The background state is marked non-cancellable, so its queries return at
 * once and its subscriptions are empty.
 */
#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/context_state.h"
#include "internal/base/timer_queue.h"

namespace tq {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace {

using detail::ContextState;

const std::shared_ptr<ContextState>& BackgroundState() {
  static const std::shared_ptr<ContextState> s = [] {
    auto st = std::make_shared<ContextState>();
    st->cancellable = false;
    return st;
  }();
  return s;
}

CancelFunc MakeCancel(const std::shared_ptr<ContextState>& s) {
  return [w = std::weak_ptr<ContextState>(s)] {
    if (auto st = w.lock()) st->Cancel(ErrCanceled);
  };
}

}  // namespace

Context::Context() : s_(BackgroundState()) {}

Context Context::Background() { return Context(BackgroundState()); }

bool Context::Done() const {
  // Checks the deadline itself as well as the ended flag, so Done is true at the deadline even
  // before the timer thread delivers the cancel.
  if (!s_->cancellable) return false;
  return s_->ended.load(std::memory_order_acquire) || s_->PastDeadline();
}

std::optional<Error> Context::Err() const {
  if (!s_->cancellable) return std::nullopt;
  return s_->Err();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

Registration Context::OnDone(std::function<void()> cb) const {
  if (!s_->cancellable) return Registration();
  uint64_t id;
  {
    std::unique_lock lk(s_->mu);
    if (s_->err) {
      // The callback runs after unlocking, so it may take locks of its own without deadlocking on
      // this one.
      lk.unlock();
      cb();
      return Registration();
    }
    id = s_->next_id++;
    s_->callbacks.emplace(id, std::move(cb));
  }
  // The release closure holds the state strongly, so unregistering still works after every Context
  // is dropped.
  return Registration([s = s_, id] { s->Unregister(id); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  if (!s_->cancellable) {
    std::this_thread::sleep_until(until);
    return false;
  }
  // The wait is clamped to the deadline: with d = 10 s and a deadline 2 s away it wakes after 2 s,
  // and Done reports true.
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::unique_lock lk(s_->mu);
  s_->cv.wait_until(lk, until, [&] { return s_->err.has_value(); });
  lk.unlock();
  return Done();
}

void Context::Wait() const {
  if (!s_->cancellable) {
    // Background never ends; sleeping forever is what was asked for.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  child->deadline = parent.s_->deadline;
  if (parent.s_->cancellable) {
    std::weak_ptr<ContextState> w = child;
    Registration reg = parent.OnDone([w, p = std::weak_ptr<ContextState>(parent.s_)] {
      auto c = w.lock();
      if (!c) return;
      std::optional<Error> e;
      // The child takes the parent's own error, so a parent that hit its deadline passes
      // ErrDeadlineExceeded down; ErrCanceled is the fallback when the parent state is gone.
      if (auto ps = p.lock()) e = ps->Err();
      c->Cancel(e.value_or(ErrCanceled));
    });
    std::lock_guard lk(child->mu);
    // The parent may have ended already (OnDone ran the callback inline and
    // the child is cancelled); then there is nothing to keep.
    if (!child->err) child->parent_reg = std::move(reg);
  }
  return {Context(child), MakeCancel(child)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& st = ctx.s_;
  // Example: with a parent deadline of now+5 s and a requested now+10 s, the child keeps now+5 s
  // and no timer is scheduled.
  if (st->deadline && *st->deadline <= deadline) return {ctx, cancel};  // the parent ends first
  st->deadline = deadline;                                              // not yet shared with another thread
  uint64_t id = detail::TimerQueue::Shared().Schedule(deadline, [w = std::weak_ptr<ContextState>(st)] {
    if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded);
  });
  {
    std::lock_guard lk(st->mu);
    // If the child already ended, the timer id is not stored and the entry is cancelled just
    // below.
    if (!st->err) {
      st->timer_id = id;
      id = 0;
    }
  }
  if (id != 0) detail::TimerQueue::Shared().Cancel(id);
  return {ctx, cancel};
}

ScopedContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = WithDeadline(parent, Context::Clock::now() + timeout);
  return ScopedContext{std::move(ctx), ScopedCancel(std::move(cancel))};
}

Status SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  // For Background, WaitFor sleeps the full d and returns false, so this yields Ok.
  if (ctx.WaitFor(d)) return Fail(*ctx.Err());
  return Ok();
}

}  // namespace tq
