// Records the agent exchanges with its collaborators. The broker and TQ
// Service packages own their wire encodings; the agent only fills and reads
// these fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/tqservice/session_event.h"

namespace tq::broker {

using JsonMap = nlohmann::json;

// Defaulted equality compares all four members, the optional JSON result included, so a result
// with no payload is unequal to one whose payload is an empty JSON object.
struct CommandResult {
  std::string command_id;
  std::string status;
  std::string message;
  std::optional<JsonMap> result;
  bool operator==(const CommandResult&) const = default;
};

// Unlike its neighbours it has no equality operator; the deadline and idempotency key are kept as
// plain strings and nothing here parses them.
struct AgentCommand {
  std::string id;
  std::string type;
  JsonMap payload;
  std::string deadline;
  std::string idempotency_key;
};

// Defaulted equality compares all eight fields, so a change in idle_seconds alone makes two
// snapshots unequal.
struct SessionInfo {
  bool ended = false;
  std::string report_id;
  std::string session_id;
  std::string client_id;
  std::string user;
  bool connected = false;
  bool idle = false;
  int64_t idle_seconds = 0;
  bool operator==(const SessionInfo&) const = default;
};

struct SessionProbeRequest {
  std::string session_id;
  int64_t version = 0;
};

// Both observed and gone start false, and version defaults to 0 like the request's, so an unfilled
// result carries version 0.
struct SessionProbeResult {
  uint64_t LocalGeneration = 0;  // never serialised
  std::string session_id;
  int64_t version = 0;
  bool observed = false;
  bool gone = false;
};

struct LocalStreamSession {
  std::string session_id;
  std::string username;
  std::string display;
  std::string started_at;
};

struct LocalStreams {
  bool observed = false;
  int64_t unreadable = 0;
  std::string error;
  // An absent list and an empty list are distinct states: nullopt means no list was filled, an
  // empty vector means one was filled with no sessions.
  std::optional<std::vector<LocalStreamSession>> sessions;
};

// Every figure defaults to zero, so an unfilled metrics block cannot be told apart from one
// reporting zero usage.
struct SystemMetrics {
  double cpu_percent = 0;
  int64_t memory_used_mb = 0;
  int64_t memory_total_mb = 0;
  int64_t disk_used_gb = 0;
  int64_t disk_total_gb = 0;
};

struct UpdateReport {
  std::string update_instance_id;
  std::string request_id;
  std::string product;
  std::string component;
  std::string from_version;
  std::string target_version;
  std::string status;
  bool health_gate_passed = false;
  std::string error;
};

struct AvailableUpdate {
  std::string update_instance_id;
  std::string request_id;
  std::string agent_id;
  std::string release_id;
  std::string version;
  std::string min_version;
  std::string product;
  std::string component;
  std::string os;
  std::string arch;
  int64_t size = 0;
  std::string sha256;
  std::string sig_alg;
  std::string channel;
  std::string released_at;
  std::string notes;
};

// Optional members tell a part left out from one filled with default values; the plain strings and
// integers are always present in the struct, empty or zero when unset.
struct HeartbeatRequest {
  int64_t update_executor_protocol = 0;
  std::string update_instance_id;
  std::optional<SessionProbeResult> session_probe;
  std::string agent_version;
  int64_t config_revision = 0;
  std::string tq_service_version;
  std::string tq_service_status;
  std::string tq_core_status;
  std::optional<SessionInfo> session;
  std::optional<SystemMetrics> metrics;
  int64_t uptime_seconds = 0;
  std::vector<CommandResult> command_results;
  std::optional<LocalStreams> local_streams;
  std::optional<JsonMap> applied_peripheral_policies;
  std::string streaming_server_version;
  std::optional<JsonMap> desktop_readiness;
  std::vector<UpdateReport> update_reports;
  std::optional<JsonMap> manifest;
  std::string manifest_sig;
  std::optional<UpdateReport> update_report;
};

struct HeartbeatResponse {
  std::optional<SessionProbeRequest> session_probe;
  std::string session_report_ack;
  int64_t config_revision = 0;
  std::string jwt;
  std::vector<AgentCommand> commands;
  std::optional<JsonMap> peripheral_policies;
  std::optional<JsonMap> session_policies;
  std::string vm_id;
  std::optional<JsonMap> agent_policies;
  // Held alongside the available_updates list; nothing in this record ties the two together.
  std::optional<AvailableUpdate> available_update;
  std::vector<AvailableUpdate> available_updates;
  std::optional<JsonMap> agent_update_policy;
  std::string kid;
};

}  // namespace tq::broker

namespace tq::enrollment {

// The config and both policy members are optional JSON, so absence is distinct from an empty
// object; config_revision starts at 0.
struct Credentials {
  std::string update_instance_id;
  std::string agent_id;
  std::string jwt;
  std::string server_url;
  int64_t config_revision = 0;
  std::optional<nlohmann::json> config;
  std::string vm_id;
  std::optional<nlohmann::json> agent_policies;
  std::optional<nlohmann::json> agent_update_policy;
};

}  // namespace tq::enrollment
