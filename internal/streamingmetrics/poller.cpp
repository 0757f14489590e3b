#include "internal/streamingmetrics/poller.h"

#include <utility>

namespace tq::streamingmetrics {

Config withDefaults(Config c) {
  if (c.Interval <= std::chrono::nanoseconds(0)) c.Interval = std::chrono::seconds(5);
  if (c.RecoverySeconds <= 0) c.RecoverySeconds = 60;
  if (c.BufferSize <= 0) c.BufferSize = 256;
  return c;
}

Poller::Poller(Config cfg, std::shared_ptr<TQSClient> tqs, std::shared_ptr<BrokerSink> sink, const log::Logger& logger,
               Clock& clock)
    : cfg_(withDefaults(cfg)),
      tqs_(std::move(tqs)),
      broker_(std::move(sink)),
      logger_(logger.With("component", "streaming-metrics-poller")),
      clock_(clock) {}

void Poller::Start(const Context& ctx) {
  logger_.Info("starting", "interval", cfg_.Interval, "recovery_sec", cfg_.RecoverySeconds, "buffer", cfg_.BufferSize);
  // The thread sleeps until its own next tick rather than on a Ticker, whose
  // every tick would wake the shared timer thread too.
  auto next = clock_.Now() + cfg_.Interval;
  if (!ctx.Done()) tick(ctx);
  for (;;) {
    // Switched off, the task sleeps until it is switched on again instead of
    // waking every interval for nothing; the ticks then resume on their grid.
    if (!Enabled()) {
      if (!waitEnabled(ctx)) break;
      auto now = clock_.Now();
      if (next <= now) next += ((now - next) / cfg_.Interval + 1) * cfg_.Interval;
    }
    if (!clock_.WaitUntil(ctx, next)) break;
    tick(ctx);
    auto now = clock_.Now();
    next += cfg_.Interval;
    if (next <= now) next = now + cfg_.Interval;  // skip missed ticks instead of bursting
  }
  logger_.Info("stopped");
}

bool Poller::waitEnabled(const Context& ctx) {
  while (!Enabled()) {
    if (WaitAny(ctx, {&switchedOn_}) < 0) return false;
    (void)switchedOn_.TryRecv();
  }
  return true;
}

void Poller::SetEnabled(bool v) {
  if (enabled_.exchange(v) == v) return;
  if (v) (void)switchedOn_.TrySend(1);
  logger_.Info(v ? "stream metrics polling enabled by agent policy"
                 : "stream metrics polling disabled by agent policy");
}

void Poller::tick(const Context& ctx) {
  if (!Enabled()) return;
  if (auto b = scrape(ctx)) enqueue(std::move(*b));
  drain(ctx);
}

std::optional<BrokerBatch> Poller::scrape(const Context& parent) {
  bool recovery = !firstTickDone_;
  auto [ctx, cancel] = WithTimeout(parent, recovery ? kRecoveryScrapeDeadline : kScrapeDeadline);
  auto resp = tqs_->MetricsSessions(ctx);
  if (!resp) {
    logger_.Debug("tq-service /metrics/sessions failed", "error", resp.error());
    return std::nullopt;
  }
  BrokerBatch b;
  b.collected_at = std::chrono::system_clock::now();
  b.vm_aggregate = resp->vm;
  b.sessions.reserve(resp->sessions.size());
  for (const auto& snap : resp->sessions) {
    if (recovery && !snap.closed) {
      auto w = tqs_->MetricsSessionWindow(ctx, snap.session_id, cfg_.RecoverySeconds);
      if (w && !w->samples.empty()) {
        b.sessions.push_back(WindowToBrokerSession(w->samples, snap, b.collected_at));
        continue;
      }
    }
    b.sessions.push_back(SnapshotToBrokerSession(snap, b.collected_at));
  }
  if (recovery) {
    firstTickDone_ = true;
    logger_.Info("recovery scrape completed", "sessions", resp->sessions.size());
  }
  return b;
}

void Poller::enqueue(BrokerBatch b) {
  std::lock_guard lk(mu_);
  if (pending_.size() >= static_cast<size_t>(cfg_.BufferSize)) {
    pending_.pop_front();
    ++dropped_;
  }
  pending_.push_back(std::move(b));
}

size_t Poller::queueLen() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

void Poller::drain(const Context& parent) {
  for (;;) {
    // Only this task adds to or removes from the queue, so the head stays
    // put while it is posted outside the lock.
    const BrokerBatch* head = nullptr;
    {
      std::lock_guard lk(mu_);
      if (pending_.empty()) break;
      head = &pending_.front();
    }
    auto [ctx, cancel] = WithTimeout(parent, kPushDeadline);
    auto r = broker_->PostMetrics(ctx, *head);
    if (!r) {
      logger_.Warn("broker metrics push failed; keeping in buffer", "queued", queueLen(), "error", r.error());
      return;
    }
    std::lock_guard lk(mu_);
    pending_.pop_front();
  }
  int64_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    std::swap(dropped, dropped_);
  }
  if (dropped > 0) logger_.Warn("buffer overflow drops since last success", "count", dropped);
}

}  // namespace tq::streamingmetrics
