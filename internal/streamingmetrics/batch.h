// The streaming-metrics batch as the broker's metrics endpoint takes it,
// built from the TQ Service's metrics replies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/tqservice/metrics_records.h"

namespace tq::streamingmetrics {

using tqservice::NetworkMetrics;
using tqservice::SessionContext;
using tqservice::SessionSnapshot;
using tqservice::VideoMetrics;
using tqservice::VMAggregate;

// Times copied from the service keep the offset it gave.
struct BrokerSamplePoint {
  ZonedTime ts{ZeroTime()};
  bool valid = false;
  VideoMetrics video;
  NetworkMetrics network;
};

struct BrokerSessionPayload {
  std::string session_id;
  std::string client_id;
  std::string user;
  uint32_t display = 0;
  int64_t port_offset = 0;
  ZonedTime started_at{ZeroTime()};
  ZonedTime last_update_at{ZeroTime()};
  bool closed = false;
  std::optional<ZonedTime> closed_at;  // omitted when absent
  bool valid = false;
  SessionContext context;
  std::vector<BrokerSamplePoint> snapshots;  // oldest first
};

struct BrokerBatch {
  int schema_version = 1;
  SysTime collected_at = ZeroTime();
  std::optional<VMAggregate> vm_aggregate;  // omitted when absent
  std::vector<BrokerSessionPayload> sessions;
};

// `now` stands in for a sample time the service left at the zero time.
BrokerSessionPayload SnapshotToBrokerSession(const SessionSnapshot& snapshot, SysTime now);
// The header from the current snapshot, one point per window sample.
BrokerSessionPayload WindowToBrokerSession(const std::vector<SessionSnapshot>& samples, const SessionSnapshot& snapshot,
                                           SysTime now);

nlohmann::ordered_json ToJSON(const BrokerBatch& b);

}  // namespace tq::streamingmetrics
