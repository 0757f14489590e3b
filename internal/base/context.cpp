#include "internal/base/context.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/timer_queue.h"

namespace tq {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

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
      lk.unlock();
      cb();
      return Registration();
    }
    id = s_->next_id++;
    s_->callbacks.emplace(id, std::move(cb));
  }
  return Registration([s = s_, id] { s->Unregister(id); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  if (!s_->cancellable) {
    std::this_thread::sleep_until(until);
    return false;
  }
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
  if (st->deadline && *st->deadline <= deadline) return {ctx, cancel};  // the parent ends first
  st->deadline = deadline;                                              // not yet shared with another thread
  uint64_t id = detail::TimerQueue::Shared().Schedule(deadline, [w = std::weak_ptr<ContextState>(st)] {
    if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded);
  });
  {
    std::lock_guard lk(st->mu);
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
  if (ctx.WaitFor(d)) return Fail(*ctx.Err());
  return Ok();
}

namespace {

sigset_t SignalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  if (signals.size() == 0) {
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
  }
  for (int s : signals) sigaddset(&set, s);
  return set;
}

// Owns the signal-waiting thread; destroyed with the context's state.
struct SignalWatcher {
  int sfd = -1;
  int wake = -1;
  std::thread thread;

  ~SignalWatcher() {
    uint64_t one = 1;
    if (wake >= 0) (void)!write(wake, &one, sizeof one);
    if (thread.joinable()) {
      // The state can die on the watcher thread itself (it briefly holds a
      // strong reference while cancelling); it then exits on its own.
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else
        thread.join();
    }
    if (sfd >= 0) close(sfd);
    if (wake >= 0) close(wake);
  }
};

}  // namespace

void BlockSignalsForWaiting(std::initializer_list<int> signals) {
  sigset_t set = SignalSet(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Context WithSignals(const Context& parent, std::initializer_list<int> signals) {
  auto [ctx, cancel] = WithCancel(parent);
  sigset_t set = SignalSet(signals);
  // Block in this thread too, so a process that forgot BlockSignalsForWaiting
  // at least works while it has a single thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto watcher = std::make_shared<SignalWatcher>();
  watcher->sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  watcher->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watcher->sfd < 0 || watcher->wake < 0) return ctx;  // no signal source: plain child
  int sfd = watcher->sfd, wake = watcher->wake;
  std::weak_ptr<ContextState> w = ctx.s_;
  watcher->thread = std::thread([sfd, wake, w] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      pollfd fds[2] = {{sfd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        if (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          if (auto s = w.lock()) s->Cancel(ErrCanceled);
          return;
        }
      }
    }
  });
  // Stop waiting once the context ends another way. Stored without a
  // Registration (which would keep the state alive through the watcher): the
  // callback dies with the state, after the watcher's thread is joined.
  {
    std::unique_lock lk(ctx.s_->mu);
    ctx.s_->attachment = watcher;
    if (!ctx.s_->err) {
      ctx.s_->callbacks.emplace(ctx.s_->next_id++, [wake] {
        uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
      });
      wake = -1;
    }
  }
  if (wake >= 0) {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }
  return ctx;
}

}  // namespace tq
