// Wire records of the broker API. Each record has an explicit encoder that
// writes its members in the documented order with the omit-when-empty and
// null-versus-empty rules, and a strict decoder: a member of the wrong JSON
// type fails the whole decode, unknown members are ignored, missing ones stay
// zero. Free-form objects keep their keys in ascending byte order and their
// numbers as doubles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"

namespace tq::broker {

// A free-form JSON object; nullopt is the absent map (written as null where
// the member is not omitted).
using OptionalJsonMap = std::optional<OrderedJson>;
// A record of another package, already encoded (nullopt = absent).
using RawRecord = std::optional<OrderedJson>;

// Copy of v with object keys in ascending byte order at every level and
// every number as a double.
OrderedJson NormalizeFreeForm(const OrderedJson& v);

// Go refuses to encode NaN and infinities ("json: unsupported value: NaN");
// returns that error for the first one found in v.
[[nodiscard]] Status CheckEncodable(const OrderedJson& v);

struct SessionProbeRequest {
  std::string session_id;
  int64_t version = 0;
};

struct SessionProbeResult {
  uint64_t generation = 0;  // never serialised
  std::string session_id;
  int64_t version = 0;
  bool observed = false;
  bool gone = false;
};

struct SessionInfo {
  bool ended = false;
  std::string report_id;
  std::string session_id;
  std::string client_id;
  std::string user;
  bool connected = false;
  bool idle = false;
  int64_t idle_seconds = 0;
};

struct LocalStreamSession {
  std::string session_id;
  std::string username;
  std::string display;
  std::optional<SysTime> started_at;
};

struct LocalStreams {
  bool observed = false;
  int64_t unreadable = 0;
  std::string error;
  // Empty list when nothing was found, nullopt (null) when observation failed.
  std::optional<std::vector<LocalStreamSession>> sessions;
};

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
  SysTime released_at = ZeroTime();
  std::string notes;
};

struct AgentCommand {
  std::string id;
  std::string type;
  OptionalJsonMap payload;
  std::string deadline;
  std::string idempotency_key;
};

struct CommandResult {
  std::string command_id;
  std::string status;
  std::string message;
  OptionalJsonMap result;
};

struct EnrollRequest {
  std::string token;
  std::string hw_id;
  std::string hostname;
  std::string vm_id;
  std::string broker_identity;
  std::string ip_address;
  OptionalJsonMap os_info;
  OptionalJsonMap manifest;
  std::string manifest_sig;
  RawRecord desktop_readiness;
};

struct EnrollResponse {
  std::string update_instance_id;
  std::string agent_id;
  std::string jwt;
  std::string vm_id;
  OptionalJsonMap config;
};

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
  OptionalJsonMap applied_peripheral_policies;
  std::string streaming_server_version;
  RawRecord desktop_readiness;
  std::vector<UpdateReport> update_reports;
  OptionalJsonMap manifest;
  std::string manifest_sig;
  std::optional<UpdateReport> update_report;
};

struct HeartbeatResponse {
  std::optional<SessionProbeRequest> session_probe;
  std::string session_report_ack;
  int64_t config_revision = 0;
  std::string jwt;
  std::vector<AgentCommand> commands;
  OptionalJsonMap peripheral_policies;
  OptionalJsonMap session_policies;
  std::string vm_id;
  OptionalJsonMap agent_policies;
  std::optional<AvailableUpdate> available_update;
  std::vector<AvailableUpdate> available_updates;
  OptionalJsonMap agent_update_policy;
  std::string kid;
};

struct MetricsIngestResult {
  int64_t accepted = 0;
  int64_t sessions_touched = 0;
  std::vector<std::string> errors;
};

// Encoders (member order, omit-when-empty and null rules as documented).
OrderedJson ToJSON(const SessionProbeRequest& v);
OrderedJson ToJSON(const SessionProbeResult& v);
OrderedJson ToJSON(const SessionInfo& v);
OrderedJson ToJSON(const LocalStreamSession& v);
OrderedJson ToJSON(const LocalStreams& v);
OrderedJson ToJSON(const SystemMetrics& v);
OrderedJson ToJSON(const UpdateReport& v);
OrderedJson ToJSON(const AvailableUpdate& v);
OrderedJson ToJSON(const AgentCommand& v);
OrderedJson ToJSON(const CommandResult& v);
OrderedJson ToJSON(const EnrollRequest& v);
OrderedJson ToJSON(const EnrollResponse& v);
OrderedJson ToJSON(const HeartbeatRequest& v);
OrderedJson ToJSON(const HeartbeatResponse& v);
OrderedJson ToJSON(const MetricsIngestResult& v);

// Strict decoders. A null document decodes into the zero record.
[[nodiscard]] Result<EnrollRequest> DecodeEnrollRequest(const OrderedJson& v);
[[nodiscard]] Result<EnrollResponse> DecodeEnrollResponse(const OrderedJson& v);
[[nodiscard]] Result<HeartbeatRequest> DecodeHeartbeatRequest(const OrderedJson& v);
[[nodiscard]] Result<HeartbeatResponse> DecodeHeartbeatResponse(const OrderedJson& v);
[[nodiscard]] Result<MetricsIngestResult> DecodeMetricsIngestResult(const OrderedJson& v);
[[nodiscard]] Result<SessionInfo> DecodeSessionInfo(const OrderedJson& v);

}  // namespace tq::broker
