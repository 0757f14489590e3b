/*
 * Converts broker wire records (enrollment, heartbeat request and response, metrics ingest and
 * their nested records) between C++ structs and insertion-ordered JSON objects. Encoding builds
 * each object field by field, and SetOmitEmpty, PutMap, PutList and PutRaw drop or null out empty
 * values per field. Free-form maps pass through NormalizeFreeForm, so their keys come out sorted
 * and their numbers become doubles. Decoding first runs CheckTop, then threads one JsonReader
 * through scalar reads and the ReadMap, ReadStruct and ReadList helpers. Each helper returns at
 * once when the reader already holds an error, and type errors carry Go type names such as
 * "broker.SessionInfo".
 */
#include "internal/broker/types.h"

#include <cmath>
#include <map>

namespace tq::broker {
namespace {

// Builds the field path used in type errors, e.g. ("HeartbeatRequest", "session") gives
// "HeartbeatRequest.session".
std::string Path(std::string_view record, std::string_view key) { return std::string(record) + "." + std::string(key); }

// Top-level value check with Go's "Go value of type" wording.
Status CheckTop(const OrderedJson& v, std::string_view go_type) {
  // Null passes along with objects; arrays, strings, numbers and bools fail here before any field
  // is read.
  if (v.is_object() || v.is_null()) return Ok();
  return Fail(JsonValueTypeError(v, go_type));
}

// With omit_empty the key is dropped when the map is absent or has no entries; without it an
// absent map is written as null and an empty one as {}.
void PutMap(OrderedJson& o, const char* key, const OptionalJsonMap& m, bool omit_empty) {
  if (omit_empty && (!m || m->empty())) return;
  if (m)
    o[key] = NormalizeFreeForm(*m);
  else
    o[key] = nullptr;
}

// An unset raw record writes no key; a set one is copied as is, without NormalizeFreeForm.
void PutRaw(OrderedJson& o, const char* key, const RawRecord& r) {
  if (r) o[key] = *r;
}

template <typename T>
void PutList(OrderedJson& o, const char* key, const std::vector<T>& list) {
  // An empty list writes no key at all, so on decode it reads back as missing and the target list
  // stays empty.
  if (list.empty()) return;
  OrderedJson a = OrderedJson::array();
  for (const T& item : list) a.push_back(ToJSON(item));
  o[key] = std::move(a);
}

// Missing key leaves out unchanged; null resets it to absent; a non-object records a type error at
// record.key naming Go's map type; an object replaces out with its normalized form.
void ReadMap(JsonReader& r, std::string_view record, std::string_view key, OptionalJsonMap& out) {
  if (!r.ok()) return;
  const OrderedJson* v = r.Raw(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
  } else if (!v->is_object()) {
    r.Check(Fail(JsonFieldTypeError(*v, Path(record, key), "map[string]interface {}")));
  } else {
    out = NormalizeFreeForm(*v);
  }
}

// Null and missing both leave out as it was, so a null never clears a stored value; any non-null
// value, object or not, is stored without a type check.
void ReadRaw(JsonReader& r, std::string_view key, RawRecord& out) {
  if (!r.ok()) return;
  if (const OrderedJson* v = r.Raw(key); v != nullptr && !v->is_null()) out = *v;
}

// A nested decoder gets the JSON value, the record path to use in its errors, and the target it
// fills in place.
template <typename T>
using DecodeFn = Status (*)(const OrderedJson&, std::string_view, T&);

template <typename T>
void ReadStruct(JsonReader& r, std::string_view record, std::string_view key, std::optional<T>& out,
                std::string_view go_type, DecodeFn<T> decode) {
  if (!r.ok()) return;
  const OrderedJson* v = r.Raw(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_object()) {
    r.Check(Fail(JsonFieldTypeError(*v, Path(record, key), go_type)));
    return;
  }
  // Decodes into a copy seeded from the current value, or T{} when empty, and commits only on
  // success, so a failed nested decode leaves out untouched.
  T t = out.value_or(T{});
  if (r.Check(decode(*v, Path(record, key), t)).ok()) out = std::move(t);
}

template <typename T>
void ReadList(JsonReader& r, std::string_view record, std::string_view key, std::vector<T>& out,
              std::string_view go_elem, DecodeFn<T> decode) {
  if (!r.ok()) return;
  const OrderedJson* v = r.Raw(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  // Builds a fresh list and replaces out only after every element decodes; any bad element returns
  // with out unchanged and reports the list path rather than an index.
  std::string path = Path(record, key);
  if (!v->is_array()) {
    r.Check(Fail(JsonFieldTypeError(*v, path, "[]" + std::string(go_elem))));
    return;
  }
  std::vector<T> list;
  for (const OrderedJson& e : *v) {
    // A null element still adds an entry: [null, {...}] yields two items, the first
    // default-constructed.
    T t{};
    if (!e.is_null()) {
      if (!e.is_object()) {
        r.Check(Fail(JsonFieldTypeError(e, path, go_elem)));
        return;
      }
      if (!r.Check(decode(e, path, t)).ok()) return;
    }
    list.push_back(std::move(t));
  }
  out = std::move(list);
}

// Each nested decoder reads its fields into o through a JsonReader named by rec and returns that
// reader's status.
Status DecodeProbeRequest(const OrderedJson& v, std::string_view rec, SessionProbeRequest& o) {
  JsonReader r(v, rec);
  r.String("session_id", o.session_id).Int("version", o.version);
  return r.status();
}

Status DecodeProbeResult(const OrderedJson& v, std::string_view rec, SessionProbeResult& o) {
  JsonReader r(v, rec);
  r.String("session_id", o.session_id).Int("version", o.version).Bool("observed", o.observed).Bool("gone", o.gone);
  return r.status();
}

Status DecodeSessionInfo(const OrderedJson& v, std::string_view rec, SessionInfo& o) {
  JsonReader r(v, rec);
  r.Bool("ended", o.ended)
      .String("report_id", o.report_id)
      .String("session_id", o.session_id)
      .String("client_id", o.client_id)
      .String("user", o.user)
      .Bool("connected", o.connected)
      .Bool("idle", o.idle)
      .Int("idle_seconds", o.idle_seconds);
  return r.status();
}

Status DecodeStreamSession(const OrderedJson& v, std::string_view rec, LocalStreamSession& o) {
  JsonReader r(v, rec);
  r.String("session_id", o.session_id).String("username", o.username).String("display", o.display);
  // Read as an optional time, matching ToJSON, which writes started_at only when set.
  r.OptTime("started_at", o.started_at);
  return r.status();
}

Status DecodeLocalStreams(const OrderedJson& v, std::string_view rec, LocalStreams& o) {
  JsonReader r(v, rec);
  r.Bool("observed", o.observed).Int("unreadable", o.unreadable).String("error", o.error);
  // Sessions skips ReadList's null handling: null must reset the optional to absent rather than
  // clear a vector. Any decoded array, even [], is stored as present, and only when the reader
  // stayed ok.
  if (r.ok()) {
    if (const OrderedJson* s = r.Raw("sessions"); s != nullptr) {
      if (s->is_null()) {
        o.sessions.reset();
      } else {
        std::vector<LocalStreamSession> list;
        ReadList<LocalStreamSession>(r, rec, "sessions", list, "broker.LocalStreamSession", &DecodeStreamSession);
        if (r.ok()) o.sessions = std::move(list);
      }
    }
  }
  return r.status();
}

Status DecodeSystemMetrics(const OrderedJson& v, std::string_view rec, SystemMetrics& o) {
  JsonReader r(v, rec);
  r.Float64("cpu_percent", o.cpu_percent)
      .Int("memory_used_mb", o.memory_used_mb)
      .Int("memory_total_mb", o.memory_total_mb)
      .Int("disk_used_gb", o.disk_used_gb)
      .Int("disk_total_gb", o.disk_total_gb);
  return r.status();
}

Status DecodeUpdateReport(const OrderedJson& v, std::string_view rec, UpdateReport& o) {
  JsonReader r(v, rec);
  r.String("update_instance_id", o.update_instance_id)
      .String("request_id", o.request_id)
      .String("product", o.product)
      .String("component", o.component)
      .String("from_version", o.from_version)
      .String("target_version", o.target_version)
      .String("status", o.status)
      .Bool("health_gate_passed", o.health_gate_passed)
      .String("error", o.error);
  return r.status();
}

Status DecodeAvailableUpdate(const OrderedJson& v, std::string_view rec, AvailableUpdate& o) {
  JsonReader r(v, rec);
  r.String("update_instance_id", o.update_instance_id)
      .String("request_id", o.request_id)
      .String("agent_id", o.agent_id)
      .String("release_id", o.release_id)
      .String("version", o.version)
      .String("min_version", o.min_version)
      .String("product", o.product)
      .String("component", o.component)
      .String("os", o.os)
      .String("arch", o.arch)
      .Int("size", o.size)
      .String("sha256", o.sha256)
      .String("sig_alg", o.sig_alg)
      .String("channel", o.channel)
      .Time("released_at", o.released_at)
      .String("notes", o.notes);
  return r.status();
}

Status DecodeAgentCommand(const OrderedJson& v, std::string_view rec, AgentCommand& o) {
  JsonReader r(v, rec);
  r.String("id", o.id).String("type", o.type);
  ReadMap(r, rec, "payload", o.payload);
  r.String("deadline", o.deadline).String("idempotency_key", o.idempotency_key);
  return r.status();
}

Status DecodeCommandResult(const OrderedJson& v, std::string_view rec, CommandResult& o) {
  JsonReader r(v, rec);
  r.String("command_id", o.command_id).String("status", o.status).String("message", o.message);
  ReadMap(r, rec, "result", o.result);
  return r.status();
}

// Both started_at and released_at are written as RFC 3339 text with nanosecond precision.
std::string TimeText(SysTime t) { return FormatRFC3339Nano(t); }

}  // namespace

// Rebuilds free-form JSON deterministically: object keys are reinserted in std::map order, arrays
// are walked element by element, and every number becomes a double. For example {"b":1,"a":[2]}
// becomes {"a":[2.0],"b":1.0}; strings, bools and null are returned unchanged.
OrderedJson NormalizeFreeForm(const OrderedJson& v) {
  if (v.is_object()) {
    std::map<std::string, const OrderedJson*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, child] : sorted) o[k] = NormalizeFreeForm(*child);
    return o;
  }
  if (v.is_array()) {
    OrderedJson a = OrderedJson::array();
    for (const OrderedJson& e : v) a.push_back(NormalizeFreeForm(e));
    return a;
  }
  if (v.is_number()) return OrderedJson(v.get<double>());
  return v;
}

// Walks the value depth first and rejects only non-finite floats, using Go's "unsupported value"
// wording; integers, strings, bools and null always pass. Each child of an array or object is
// checked through TQ_TRY.
Status CheckEncodable(const OrderedJson& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return Fail("json: unsupported value: NaN");
    if (std::isinf(d)) return Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    return Ok();
  }
  if (v.is_structured()) {
    for (const OrderedJson& e : v) TQ_TRY(CheckEncodable(e));
  }
  return Ok();
}

// OrderedJson keeps insertion order, so the order of assignments in each ToJSON fixes the key
// order of the output.
OrderedJson ToJSON(const SessionProbeRequest& v) {
  OrderedJson o = OrderedJson::object();
  o["session_id"] = v.session_id;
  o["version"] = v.version;
  return o;
}

OrderedJson ToJSON(const SessionProbeResult& v) {
  OrderedJson o = OrderedJson::object();
  o["session_id"] = v.session_id;
  o["version"] = v.version;
  o["observed"] = v.observed;
  o["gone"] = v.gone;
  return o;
}

OrderedJson ToJSON(const SessionInfo& v) {
  OrderedJson o = OrderedJson::object();
  // ended, report_id and client_id go through SetOmitEmpty, while the remaining fields are always
  // written.
  SetOmitEmpty(o, "ended", v.ended);
  SetOmitEmpty(o, "report_id", v.report_id);
  o["session_id"] = v.session_id;
  SetOmitEmpty(o, "client_id", v.client_id);
  o["user"] = v.user;
  o["connected"] = v.connected;
  o["idle"] = v.idle;
  o["idle_seconds"] = v.idle_seconds;
  return o;
}

OrderedJson ToJSON(const LocalStreamSession& v) {
  OrderedJson o = OrderedJson::object();
  o["session_id"] = v.session_id;
  o["username"] = v.username;
  o["display"] = v.display;
  // An unset started_at writes no key rather than null.
  if (v.started_at) o["started_at"] = TimeText(*v.started_at);
  return o;
}

OrderedJson ToJSON(const LocalStreams& v) {
  OrderedJson o = OrderedJson::object();
  o["observed"] = v.observed;
  o["unreadable"] = v.unreadable;
  o["error"] = v.error;
  // Sessions is always written: absent becomes null and a present but empty list becomes [].
  // DecodeLocalStreams keeps these two cases apart.
  if (v.sessions) {
    OrderedJson a = OrderedJson::array();
    for (const auto& s : *v.sessions) a.push_back(ToJSON(s));
    o["sessions"] = std::move(a);
  } else {
    o["sessions"] = nullptr;
  }
  return o;
}

OrderedJson ToJSON(const SystemMetrics& v) {
  OrderedJson o = OrderedJson::object();
  o["cpu_percent"] = v.cpu_percent;
  o["memory_used_mb"] = v.memory_used_mb;
  o["memory_total_mb"] = v.memory_total_mb;
  o["disk_used_gb"] = v.disk_used_gb;
  o["disk_total_gb"] = v.disk_total_gb;
  return o;
}

OrderedJson ToJSON(const UpdateReport& v) {
  OrderedJson o = OrderedJson::object();
  SetOmitEmpty(o, "update_instance_id", v.update_instance_id);
  SetOmitEmpty(o, "request_id", v.request_id);
  o["product"] = v.product;
  SetOmitEmpty(o, "component", v.component);
  o["from_version"] = v.from_version;
  o["target_version"] = v.target_version;
  o["status"] = v.status;
  o["health_gate_passed"] = v.health_gate_passed;
  SetOmitEmpty(o, "error", v.error);
  return o;
}

OrderedJson ToJSON(const AvailableUpdate& v) {
  OrderedJson o = OrderedJson::object();
  SetOmitEmpty(o, "update_instance_id", v.update_instance_id);
  SetOmitEmpty(o, "request_id", v.request_id);
  SetOmitEmpty(o, "agent_id", v.agent_id);
  o["release_id"] = v.release_id;
  o["version"] = v.version;
  o["min_version"] = v.min_version;
  o["product"] = v.product;
  SetOmitEmpty(o, "component", v.component);
  o["os"] = v.os;
  o["arch"] = v.arch;
  o["size"] = v.size;
  o["sha256"] = v.sha256;
  o["sig_alg"] = v.sig_alg;
  o["channel"] = v.channel;
  // released_at is always written, so a default time is formatted too.
  o["released_at"] = TimeText(v.released_at);
  SetOmitEmpty(o, "notes", v.notes);
  return o;
}

OrderedJson ToJSON(const AgentCommand& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.id;
  o["type"] = v.type;
  // An absent payload is written as null, whereas CommandResult's result below is omitted when
  // absent or empty.
  PutMap(o, "payload", v.payload, false);
  SetOmitEmpty(o, "deadline", v.deadline);
  o["idempotency_key"] = v.idempotency_key;
  return o;
}

OrderedJson ToJSON(const CommandResult& v) {
  OrderedJson o = OrderedJson::object();
  o["command_id"] = v.command_id;
  o["status"] = v.status;
  SetOmitEmpty(o, "message", v.message);
  PutMap(o, "result", v.result, true);
  return o;
}

OrderedJson ToJSON(const EnrollRequest& v) {
  OrderedJson o = OrderedJson::object();
  o["token"] = v.token;
  o["hw_id"] = v.hw_id;
  o["hostname"] = v.hostname;
  SetOmitEmpty(o, "vm_id", v.vm_id);
  SetOmitEmpty(o, "broker_identity", v.broker_identity);
  SetOmitEmpty(o, "ip_address", v.ip_address);
  PutMap(o, "os_info", v.os_info, false);
  // os_info is always written (null when absent), while manifest is dropped when absent or empty.
  PutMap(o, "manifest", v.manifest, true);
  SetOmitEmpty(o, "manifest_sig", v.manifest_sig);
  // desktop_readiness is copied verbatim only when set.
  PutRaw(o, "desktop_readiness", v.desktop_readiness);
  return o;
}

OrderedJson ToJSON(const EnrollResponse& v) {
  OrderedJson o = OrderedJson::object();
  SetOmitEmpty(o, "update_instance_id", v.update_instance_id);
  o["agent_id"] = v.agent_id;
  o["jwt"] = v.jwt;
  SetOmitEmpty(o, "vm_id", v.vm_id);
  PutMap(o, "config", v.config, false);
  return o;
}

OrderedJson ToJSON(const HeartbeatRequest& v) {
  OrderedJson o = OrderedJson::object();
  SetOmitEmpty(o, "update_executor_protocol", v.update_executor_protocol);
  SetOmitEmpty(o, "update_instance_id", v.update_instance_id);
  // Nested optional records are written only when present; absent ones produce no key, not null.
  if (v.session_probe) o["session_probe"] = ToJSON(*v.session_probe);
  o["agent_version"] = v.agent_version;
  o["config_revision"] = v.config_revision;
  SetOmitEmpty(o, "tq_service_version", v.tq_service_version);
  o["tq_service_status"] = v.tq_service_status;
  o["tq_core_status"] = v.tq_core_status;
  if (v.session) o["session"] = ToJSON(*v.session);
  if (v.metrics) o["metrics"] = ToJSON(*v.metrics);
  o["uptime_seconds"] = v.uptime_seconds;
  // Both command_results and update_reports are omitted when empty.
  PutList(o, "command_results", v.command_results);
  if (v.local_streams) o["local_streams"] = ToJSON(*v.local_streams);
  PutMap(o, "applied_peripheral_policies", v.applied_peripheral_policies, true);
  SetOmitEmpty(o, "streaming_server_version", v.streaming_server_version);
  PutRaw(o, "desktop_readiness", v.desktop_readiness);
  PutList(o, "update_reports", v.update_reports);
  PutMap(o, "manifest", v.manifest, true);
  SetOmitEmpty(o, "manifest_sig", v.manifest_sig);
  // The single update_report and the update_reports list are independent fields and may both
  // appear.
  if (v.update_report) o["update_report"] = ToJSON(*v.update_report);
  return o;
}

OrderedJson ToJSON(const HeartbeatResponse& v) {
  OrderedJson o = OrderedJson::object();
  // On the response side session_probe carries the request form of the probe, while the heartbeat
  // request carries the result form.
  if (v.session_probe) o["session_probe"] = ToJSON(*v.session_probe);
  SetOmitEmpty(o, "session_report_ack", v.session_report_ack);
  o["config_revision"] = v.config_revision;
  SetOmitEmpty(o, "jwt", v.jwt);
  PutList(o, "commands", v.commands);
  PutMap(o, "peripheral_policies", v.peripheral_policies, true);
  PutMap(o, "session_policies", v.session_policies, true);
  SetOmitEmpty(o, "vm_id", v.vm_id);
  PutMap(o, "agent_policies", v.agent_policies, true);
  if (v.available_update) o["available_update"] = ToJSON(*v.available_update);
  PutList(o, "available_updates", v.available_updates);
  PutMap(o, "agent_update_policy", v.agent_update_policy, true);
  SetOmitEmpty(o, "kid", v.kid);
  return o;
}

OrderedJson ToJSON(const MetricsIngestResult& v) {
  OrderedJson o = OrderedJson::object();
  o["accepted"] = v.accepted;
  o["sessions_touched"] = v.sessions_touched;
  // errors is written only when it has at least one entry.
  if (!v.errors.empty()) o["errors"] = v.errors;
  return o;
}

// Public overload of the record decoder above. It uses "broker.SessionInfo" as its record path,
// whereas the other top-level decoders use bare names such as "EnrollRequest".
Result<SessionInfo> DecodeSessionInfo(const OrderedJson& v) {
  TQ_TRY(CheckTop(v, "broker.SessionInfo"));
  SessionInfo o;
  TQ_TRY(DecodeSessionInfo(v, "broker.SessionInfo", o));
  return o;
}

Result<EnrollRequest> DecodeEnrollRequest(const OrderedJson& v) {
  TQ_TRY(CheckTop(v, "broker.EnrollRequest"));
  EnrollRequest o;
  // Field paths in errors are prefixed with this bare name, while CheckTop reports the qualified
  // Go type.
  constexpr std::string_view rec = "EnrollRequest";
  JsonReader r(v, rec);
  r.String("token", o.token)
      .String("hw_id", o.hw_id)
      .String("hostname", o.hostname)
      .String("vm_id", o.vm_id)
      .String("broker_identity", o.broker_identity)
      .String("ip_address", o.ip_address);
  // os_info and manifest use ReadMap, so a JSON null leaves them absent rather than empty.
  ReadMap(r, rec, "os_info", o.os_info);
  ReadMap(r, rec, "manifest", o.manifest);
  r.String("manifest_sig", o.manifest_sig);
  // desktop_readiness is kept as raw JSON of any type.
  ReadRaw(r, "desktop_readiness", o.desktop_readiness);
  // Returns the reader's status, which holds the earlier CheckTop pass or any field failure.
  TQ_TRY(r.status());
  return o;
}

Result<EnrollResponse> DecodeEnrollResponse(const OrderedJson& v) {
  TQ_TRY(CheckTop(v, "broker.EnrollResponse"));
  EnrollResponse o;
  constexpr std::string_view rec = "EnrollResponse";
  JsonReader r(v, rec);
  r.String("update_instance_id", o.update_instance_id)
      .String("agent_id", o.agent_id)
      .String("jwt", o.jwt)
      .String("vm_id", o.vm_id);
  // config follows ReadMap's rules: a missing key or null leaves it absent.
  ReadMap(r, rec, "config", o.config);
  TQ_TRY(r.status());
  return o;
}

Result<HeartbeatRequest> DecodeHeartbeatRequest(const OrderedJson& v) {
  TQ_TRY(CheckTop(v, "broker.HeartbeatRequest"));
  HeartbeatRequest o;
  constexpr std::string_view rec = "HeartbeatRequest";
  JsonReader r(v, rec);
  r.Int("update_executor_protocol", o.update_executor_protocol).String("update_instance_id", o.update_instance_id);
  // Nested decoders receive "HeartbeatRequest.session_probe" and similar paths as their record
  // name for error messages.
  ReadStruct<SessionProbeResult>(r, rec, "session_probe", o.session_probe, "broker.SessionProbeResult",
                                 &DecodeProbeResult);
  r.String("agent_version", o.agent_version)
      .Int("config_revision", o.config_revision)
      .String("tq_service_version", o.tq_service_version)
      .String("tq_service_status", o.tq_service_status)
      .String("tq_core_status", o.tq_core_status);
  ReadStruct<SessionInfo>(r, rec, "session", o.session, "broker.SessionInfo", &DecodeSessionInfo);
  ReadStruct<SystemMetrics>(r, rec, "metrics", o.metrics, "broker.SystemMetrics", &DecodeSystemMetrics);
  r.Int("uptime_seconds", o.uptime_seconds);
  // A null command_results clears the list; a missing key leaves it empty.
  ReadList<CommandResult>(r, rec, "command_results", o.command_results, "broker.CommandResult", &DecodeCommandResult);
  // local_streams goes through ReadStruct, so a failure inside its sessions list leaves
  // local_streams unset.
  ReadStruct<LocalStreams>(r, rec, "local_streams", o.local_streams, "broker.LocalStreams", &DecodeLocalStreams);
  ReadMap(r, rec, "applied_peripheral_policies", o.applied_peripheral_policies);
  r.String("streaming_server_version", o.streaming_server_version);
  ReadRaw(r, "desktop_readiness", o.desktop_readiness);
  ReadList<UpdateReport>(r, rec, "update_reports", o.update_reports, "broker.UpdateReport", &DecodeUpdateReport);
  ReadMap(r, rec, "manifest", o.manifest);
  r.String("manifest_sig", o.manifest_sig);
  // update_report is read after update_reports and into a separate field, so neither overwrites
  // the other.
  ReadStruct<UpdateReport>(r, rec, "update_report", o.update_report, "broker.UpdateReport", &DecodeUpdateReport);
  TQ_TRY(r.status());
  return o;
}

Result<HeartbeatResponse> DecodeHeartbeatResponse(const OrderedJson& v) {
  TQ_TRY(CheckTop(v, "broker.HeartbeatResponse"));
  HeartbeatResponse o;
  constexpr std::string_view rec = "HeartbeatResponse";
  JsonReader r(v, rec);
  // ReadStruct skips the decoder when the key is null or missing, so session_probe stays absent in
  // those cases.
  ReadStruct<SessionProbeRequest>(r, rec, "session_probe", o.session_probe, "broker.SessionProbeRequest",
                                  &DecodeProbeRequest);
  r.String("session_report_ack", o.session_report_ack).Int("config_revision", o.config_revision).String("jwt", o.jwt);
  // A single bad command fails the whole response and leaves commands empty.
  ReadList<AgentCommand>(r, rec, "commands", o.commands, "broker.AgentCommand", &DecodeAgentCommand);
  ReadMap(r, rec, "peripheral_policies", o.peripheral_policies);
  ReadMap(r, rec, "session_policies", o.session_policies);
  r.String("vm_id", o.vm_id);
  ReadMap(r, rec, "agent_policies", o.agent_policies);
  // The singular available_update and the available_updates list decode independently through the
  // same record decoder.
  ReadStruct<AvailableUpdate>(r, rec, "available_update", o.available_update, "broker.AvailableUpdate",
                              &DecodeAvailableUpdate);
  ReadList<AvailableUpdate>(r, rec, "available_updates", o.available_updates, "broker.AvailableUpdate",
                            &DecodeAvailableUpdate);
  ReadMap(r, rec, "agent_update_policy", o.agent_update_policy);
  // kid is the last field read, so its error is reported only when every earlier read succeeded.
  r.String("kid", o.kid);
  TQ_TRY(r.status());
  return o;
}

Result<MetricsIngestResult> DecodeMetricsIngestResult(const OrderedJson& v) {
  TQ_TRY(CheckTop(v, "broker.MetricsIngestResult"));
  MetricsIngestResult o;
  JsonReader r(v, "MetricsIngestResult");
  // errors is read with StringList, the counterpart of the non-empty-only write in ToJSON.
  r.Int("accepted", o.accepted).Int("sessions_touched", o.sessions_touched).StringList("errors", o.errors);
  TQ_TRY(r.status());
  return o;
}

}  // namespace tq::broker
