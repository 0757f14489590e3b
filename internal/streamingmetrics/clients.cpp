/*
 * Adapts the concrete service and broker clients to the poller's TQSClient and BrokerSink
 * interfaces. Each wrapper holds its client by shared pointer and forwards every call with the
 * same arguments. The factories return the wrappers only as those interfaces, so the poller never
 * sees the concrete client types.
 */
#include "internal/streamingmetrics/clients.h"

#include <utility>

namespace tq::streamingmetrics {
namespace {

class TQServiceMetricsClient final : public TQSClient {
 public:
  explicit TQServiceMetricsClient(std::shared_ptr<const tqservice::Client> c) : c_(std::move(c)) {}
  Result<tqservice::SessionsResponse> MetricsSessions(const Context& ctx) override { return c_->MetricsSessions(ctx); }
  Result<tqservice::WindowResponse> MetricsSessionWindow(const Context& ctx, std::string_view sessionID,
                                                         int seconds) override {
    return c_->MetricsSessionWindow(ctx, sessionID, seconds);
  }
  Result<tqservice::VMAggregate> MetricsVM(const Context& ctx) override { return c_->MetricsVM(ctx); }

 private:
  std::shared_ptr<const tqservice::Client> c_;
};

class BrokerClientSink final : public BrokerSink {
 public:
  explicit BrokerClientSink(std::shared_ptr<broker::Client> c) : c_(std::move(c)) {}
  Result<IngestResult> PostMetrics(const Context& ctx, const BrokerBatch& batch) override {
    // The batch is encoded to JSON here, so the broker client receives only the wire form and
    // never the batch struct.
    return c_->PostMetrics(ctx, ToJSON(batch));
  }

 private:
  std::shared_ptr<broker::Client> c_;
};

}  // namespace

std::shared_ptr<TQSClient> NewTQSClient(std::shared_ptr<const tqservice::Client> client) {
  return std::make_shared<TQServiceMetricsClient>(std::move(client));
}

std::shared_ptr<BrokerSink> NewBrokerSink(std::shared_ptr<broker::Client> client) {
  return std::make_shared<BrokerClientSink>(std::move(client));
}

}  // namespace tq::streamingmetrics
