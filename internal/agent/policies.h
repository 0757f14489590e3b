// Agent policies: the broker's tuning of metrics, heartbeat period, log level
// and the gates of the broker commands. Every policy map describes the whole
// policy, so a missing or unusable key falls back to its default rather than
// keeping the previous value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tq::agent {

using JsonMap = nlohmann::ordered_json;

struct AgentPolicies {
  bool applied = false;
  bool metricsEnabled = true;
  bool streamMetricsEnabled = true;
  int64_t heartbeatIntervalSec = 30;
  std::string logLevel = "info";
  bool allowStopSession = true;
  bool allowLogoff = true;
  bool allowDiagnostics = false;
  bool allowServiceRestart = false;

  // The eight policy keys with their current values; the form persisted in
  // credentials.json and compared between applications.
  JsonMap toMap() const;

  bool operator==(const AgentPolicies&) const = default;
};

inline constexpr int64_t kMinHeartbeatIntervalSec = 10;
inline constexpr int64_t kMaxHeartbeatIntervalSec = 300;

// Parses a policy map; the result is marked applied. Never fails.
AgentPolicies agentPoliciesFromMap(const JsonMap& m);

// A number (truncated toward zero) or a decimal string with optional sign
// after leading blanks; trailing text after the digits is ignored.
std::optional<int64_t> intField(const JsonMap& m, std::string_view key);

// Same keys, and each value of `a` has the same default text form in `b`.
bool mapsEqual(const JsonMap& a, const JsonMap& b);

}  // namespace tq::agent
