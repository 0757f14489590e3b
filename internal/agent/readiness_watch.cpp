// Desktop readiness for heartbeats, and the watch that asks for an immediate
// beat as soon as a not-ready desktop becomes ready.
#include "internal/agent/agent.h"

namespace tq::agent {

namespace {
constexpr Duration kReadinessPoll = std::chrono::seconds(5);
}  // namespace

desktopready::Report Agent::collectDesktopReadiness(bool serviceReachable) {
  std::shared_ptr<desktopready::Collector> c;
  {
    std::lock_guard lk(readinessMu_);
    if (!readiness_) readiness_ = std::make_shared<desktopready::Collector>(logger_);
    c = readiness_;
  }
  return c->Collect(serviceReachable);
}

bool Agent::readinessWatching() const {
  std::lock_guard lk(readinessMu_);
  return readinessWatching_;
}

void Agent::kickReadinessWatch(const Context& ctx, const std::optional<desktopready::Report>& report) {
  if (!report || report->Ready) return;
  std::lock_guard lk(readinessMu_);
  if (readinessWatching_) return;
  readinessWatching_ = true;
  // A finished watch's thread has cleared the flag but is still joinable;
  // its context is released before a new one is made.
  if (readinessThread_.joinable()) readinessThread_.join();
  if (readinessCancel_) readinessCancel_();
  auto [watchCtx, cancel] = WithCancel(ctx);
  readinessCancel_ = cancel;
  readinessThread_ = std::thread([this, watchCtx] { watchReadiness(watchCtx); });
}

void Agent::watchReadiness(const Context& ctx) {
  Ticker ticker(kReadinessPoll, *opts_.clock);
  for (;;) {
    if (WaitAny(ctx, {&ticker}) < 0) break;
    if (!ticker.TryRecv()) continue;
    std::string status = "stopped";
    if (tq_) status = tq_->Status(ctx).status;
    if (ctx.Done()) break;
    if (!collectDesktopReadiness(status == "running").Ready) continue;
    // A queued request already covers us.
    (void)beatNow_.TrySend(1);
    break;
  }
  ticker.Stop();
  std::lock_guard lk(readinessMu_);
  readinessWatching_ = false;
}

void Agent::stopReadinessWatch() {
  std::thread t;
  {
    std::lock_guard lk(readinessMu_);
    if (readinessCancel_) readinessCancel_();
    t = std::move(readinessThread_);
  }
  if (t.joinable()) t.join();
}

}  // namespace tq::agent
