/*
 * Runs at most one polling watch at a time on a thread the object owns. start() launches loop()
 * under a cancellable child of the given context. loop() calls readyNow_ on each tick and runs
 * onReady_ once on a yes, and the destructor cancels and joins. mu_ guards watching_, thread_ and
 * cancel_, and the loop thread clears watching_ itself.
 */
#include "internal/agent/readiness_watch.h"

#include "internal/base/sync.h"

namespace tq::agent {

ReadinessWatch::ReadinessWatch(std::chrono::nanoseconds poll, Clock& clock,
                               std::function<bool(const Context&)> readyNow, std::function<void()> onReady)
    : poll_(poll), clock_(clock), readyNow_(std::move(readyNow)), onReady_(std::move(onReady)) {}

ReadinessWatch::~ReadinessWatch() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (cancel_) cancel_();
    // The thread is moved out under the lock but joined outside it, because loop() takes mu_ on
    // exit.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

bool ReadinessWatch::watching() const {
  std::lock_guard lk(mu_);
  return watching_;
}

void ReadinessWatch::start(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (watching_) return;
  watching_ = true;
  // A finished watch's thread has cleared the flag but is still joinable;
  // its context is released before a new one is made.
  if (thread_.joinable()) thread_.join();
  if (cancel_) cancel_();
  auto [watchCtx, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::thread([this, watchCtx] { loop(watchCtx); });
}

void ReadinessWatch::loop(const Context& ctx) {
  Ticker ticker(poll_, clock_);
  for (;;) {
    // A negative result means ctx ended before a tick.
    if (WaitAny(ctx, {&ticker}) < 0) break;
    if (!ticker.TryRecv()) continue;
    const bool ready = readyNow_(ctx);
    // If the context ended during a slow look, the answer is discarded and onReady_ does not run.
    if (ctx.Done()) break;
    if (!ready) continue;
    onReady_();
    break;
  }
  ticker.Stop();
  std::lock_guard lk(mu_);
  watching_ = false;
}

}  // namespace tq::agent
