#include "internal/base/sync.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace tq {

const Error ErrChannelClosed = Error::Sentinel("channel closed");

namespace {

// Shared with the wake callbacks; a clock's scheduled callback may still run
// after the wait returned, so it must not point into the waiter's frame.
struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void Wake() {
    std::lock_guard lk(mu);
    woken = true;
    cv.notify_all();
  }
};

int waitSources(const Context& ctx, std::span<const Waitable* const> sources, Clock* clock,
                std::optional<Clock::time_point> when) {
  auto w = std::make_shared<WaitState>();
  auto wake = [w] { w->Wake(); };
  // Subscribe first, then look, then sleep: a source that becomes ready
  // after the look has already flagged `woken`.
  std::vector<Registration> regs;
  regs.reserve(sources.size() + 1);
  regs.push_back(ctx.OnDone(wake));
  for (const Waitable* s : sources) regs.push_back(s->Subscribe(wake));
  // The real clock is steady_clock itself: the condition variable waits for
  // the deadline directly, so no timer thread wakes to pass it on. Other
  // clocks (tests) move time themselves and must be asked to wake us.
  const bool direct = clock == nullptr || clock == &Clock::Real();
  uint64_t scheduled = 0;
  if (when && !direct) scheduled = clock->Schedule(*when, wake);
  struct Unschedule {
    Clock* clock;
    uint64_t id;
    ~Unschedule() {
      if (id != 0) clock->Cancel(id);
    }
  } unschedule{clock, scheduled};
  for (;;) {
    {
      std::lock_guard lk(w->mu);
      w->woken = false;
    }
    if (ctx.Done()) return -1;
    if (when && clock->Now() >= *when) return kWaitDeadline;
    for (size_t i = 0; i < sources.size(); ++i)
      if (sources[i]->ready()) return static_cast<int>(i);
    std::optional<Clock::time_point> until;
    if (when && direct) until = *when;
    if (auto dl = ctx.Deadline()) {
      // The timer thread wakes us at the context's deadline; this bound only
      // guards against it running late.
      if (!until || *dl < *until) until = *dl;
    }
    std::unique_lock lk(w->mu);
    if (until) {
      w->cv.wait_until(lk, *until, [&] { return w->woken; });
    } else {
      w->cv.wait(lk, [&] { return w->woken; });
    }
  }
}

}  // namespace

int WaitAny(const Context& ctx, std::span<const Waitable* const> sources) {
  return waitSources(ctx, sources, nullptr, std::nullopt);
}

int WaitAnyUntil(const Context& ctx, std::span<const Waitable* const> sources, Clock& clock,
                 Clock::time_point when) {
  return waitSources(ctx, sources, &clock, when);
}

// ---- Ticker ----------------------------------------------------------------

struct Ticker::State {
  explicit State(Clock& c) : clock(c) {}
  Clock& clock;
  std::mutex mu;
  std::chrono::nanoseconds period{0};
  uint64_t gen = 0;
  uint64_t timer_id = 0;
  bool running = false;
  Channel<Clock::time_point> ch{1};
};

namespace {

void ArmTicker(const std::shared_ptr<Ticker::State>& s, Clock::time_point when);

template <typename S>
void FireTicker(const std::weak_ptr<S>& w, uint64_t gen, Clock::time_point when) {
  auto s = w.lock();
  if (!s) return;
  std::lock_guard lk(s->mu);
  if (!s->running || s->gen != gen) return;
  auto now = s->clock.Now();
  (void)s->ch.TrySend(now);  // dropped while the receiver is slow
  auto next = when + s->period;
  if (next <= now) next = now + s->period;  // skip missed ticks instead of bursting
  ArmTicker(s, next);
}

// Called with s->mu held.
void ArmTicker(const std::shared_ptr<Ticker::State>& s, Clock::time_point when) {
  s->timer_id =
      s->clock.Schedule(when, [w = std::weak_ptr<Ticker::State>(s), gen = s->gen, when] { FireTicker(w, gen, when); });
}

}  // namespace

Ticker::Ticker(std::chrono::nanoseconds period, Clock& clock) : s_(std::make_shared<State>(clock)) { Reset(period); }

Ticker::~Ticker() { Stop(); }

void Ticker::Reset(std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) std::abort();  // a bug, as in Go
  std::lock_guard lk(s_->mu);
  if (s_->running) s_->clock.Cancel(s_->timer_id);
  ++s_->gen;
  s_->period = period;
  s_->running = true;
  (void)s_->ch.TryRecv();
  ArmTicker(s_, s_->clock.Now() + period);
}

void Ticker::Stop() {
  std::lock_guard lk(s_->mu);
  if (!s_->running) return;
  s_->running = false;
  ++s_->gen;
  s_->clock.Cancel(s_->timer_id);
}

Channel<Clock::time_point>& Ticker::C() { return s_->ch; }
bool Ticker::ready() const { return s_->ch.ready(); }
Registration Ticker::Subscribe(std::function<void()> wake) const { return s_->ch.Subscribe(std::move(wake)); }

// ---- Timer -----------------------------------------------------------------

struct Timer::State {
  explicit State(Clock& c) : clock(c) {}
  Clock& clock;
  std::mutex mu;
  uint64_t gen = 0;
  uint64_t timer_id = 0;
  bool pending = false;
  Channel<Clock::time_point> ch{1};
};

Timer::Timer(Clock& clock) : s_(std::make_shared<State>(clock)) {}

Timer::Timer(std::chrono::nanoseconds d, Clock& clock) : Timer(clock) { Reset(d); }

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  std::lock_guard lk(s_->mu);
  bool was = s_->pending;
  if (was) s_->clock.Cancel(s_->timer_id);
  s_->pending = false;
  ++s_->gen;
  (void)s_->ch.TryRecv();
  return was;
}

bool Timer::Reset(std::chrono::nanoseconds d) {
  std::lock_guard lk(s_->mu);
  bool was = s_->pending;
  if (was) s_->clock.Cancel(s_->timer_id);
  uint64_t gen = ++s_->gen;
  s_->pending = true;
  (void)s_->ch.TryRecv();
  s_->timer_id = s_->clock.Schedule(s_->clock.Now() + d, [w = std::weak_ptr<State>(s_), gen] {
    auto s = w.lock();
    if (!s) return;
    std::lock_guard lk2(s->mu);
    if (!s->pending || s->gen != gen) return;
    s->pending = false;
    (void)s->ch.TrySend(s->clock.Now());
  });
  return was;
}

Channel<Clock::time_point>& Timer::C() { return s_->ch; }
bool Timer::ready() const { return s_->ch.ready(); }
Registration Timer::Subscribe(std::function<void()> wake) const { return s_->ch.Subscribe(std::move(wake)); }

// ---- WaitGroup -------------------------------------------------------------

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ < 0) std::abort();  // more Done than Add: a bug
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return count_ == 0; });
}

Status WaitGroup::Wait(const Context& ctx) {
  Registration reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0 || ctx.Done(); });
  if (count_ == 0) return Ok();
  lk.unlock();
  return Fail(*ctx.Err());
}

}  // namespace tq
