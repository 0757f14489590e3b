// The poller's view of the real TQ Service and broker clients.
#pragma once

#include <memory>

#include "internal/broker/client.h"
#include "internal/streamingmetrics/poller.h"
#include "internal/tqservice/client.h"

namespace tq::streamingmetrics {

std::shared_ptr<TQSClient> NewTQSClient(std::shared_ptr<const tqservice::Client> client);
std::shared_ptr<BrokerSink> NewBrokerSink(std::shared_ptr<broker::Client> client);

}  // namespace tq::streamingmetrics
