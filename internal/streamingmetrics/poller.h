// The streaming-metrics poller: scrapes the TQ Service's metrics API on a
// fixed interval, turns each scrape into a batch, keeps the batches in a
// bounded queue and pushes them to the broker oldest first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/sync.h"
#include "internal/broker/types.h"
#include "internal/streamingmetrics/batch.h"
#include "internal/tqservice/metrics_records.h"

namespace tq::streamingmetrics {

struct Config {
  std::chrono::nanoseconds Interval{0};  // metrics_poll_interval
  int RecoverySeconds = 0;               // metrics_recovery_seconds
  int BufferSize = 0;                    // metrics_buffer_size
};
// Zero or negative values take 5 s, 60 and 256.
Config withDefaults(Config c);

// The streaming service's metrics reads.
class TQSClient {
 public:
  virtual ~TQSClient() = default;
  [[nodiscard]] virtual Result<tqservice::SessionsResponse> MetricsSessions(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<tqservice::WindowResponse> MetricsSessionWindow(const Context& ctx,
                                                                               std::string_view sessionID,
                                                                               int seconds) = 0;
  [[nodiscard]] virtual Result<tqservice::VMAggregate> MetricsVM(const Context& ctx) = 0;
};

using IngestResult = broker::MetricsIngestResult;

// The broker's metrics endpoint.
class BrokerSink {
 public:
  virtual ~BrokerSink() = default;
  [[nodiscard]] virtual Result<IngestResult> PostMetrics(const Context& ctx, const BrokerBatch& batch) = 0;
};

inline constexpr std::chrono::seconds kRecoveryScrapeDeadline{15};
inline constexpr std::chrono::seconds kScrapeDeadline{3};
inline constexpr std::chrono::seconds kPushDeadline{10};

class Poller {
 public:
  // Created enabled. `clock` paces the interval and must outlive the poller.
  Poller(Config cfg, std::shared_ptr<TQSClient> tqs, std::shared_ptr<BrokerSink> sink, const log::Logger& logger,
         Clock& clock = Clock::Real());

  // The poller's task: a tick at once, then one per interval until ctx ends.
  void Start(const Context& ctx);
  // Callable from any task; takes effect at the next tick.
  void SetEnabled(bool v);
  bool Enabled() const { return enabled_.load(); }

  // One round: scrape, queue, push what the broker takes. Start drives it;
  // tests call it directly.
  void tick(const Context& ctx);
  size_t queueLen() const;
  const Config& config() const { return cfg_; }

 private:
  std::optional<BrokerBatch> scrape(const Context& ctx);
  void enqueue(BrokerBatch b);
  void drain(const Context& ctx);
  // Blocks while switched off; false once ctx ended.
  bool waitEnabled(const Context& ctx);

  const Config cfg_;
  std::shared_ptr<TQSClient> tqs_;
  std::shared_ptr<BrokerSink> broker_;
  log::Logger logger_;
  Clock& clock_;

  mutable std::mutex mu_;
  std::deque<BrokerBatch> pending_;  // oldest first; guarded by mu_
  int64_t dropped_ = 0;              // guarded by mu_

  bool firstTickDone_ = false;  // the poller's task only
  std::atomic<bool> enabled_{true};
  Channel<int> switchedOn_{1};
};

}  // namespace tq::streamingmetrics
