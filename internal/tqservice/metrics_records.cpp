/*
 * Decodes the TQ Service's metrics replies from JSON text into the record structs and encodes the
 * structs back. Each Parse function parses the body, requires an object, then fills members
 * through the wire field helpers. Nested objects and snapshot arrays are read only when present
 * and non-null. TQ_TRY returns the first failure at once, so a reply is either fully decoded or
 * rejected. The ToJSON overloads build the same member layout, always writing the nested objects
 * and the arrays.
 */
#include "internal/tqservice/metrics_records.h"

#include <fmt/format.h>

#include "internal/tqservice/wire.h"

namespace tq::tqservice {
namespace {

using wire::json;

// Shared by ParseVMAggregate and the "vm" member of a sessions reply. The object check comes
// first, so a non-object fails before any member is read.
Status decodeVM(const json& j, VMAggregate& v) {
  TQ_TRY(wire::ExpectObject(j, "VMAggregate"));
  TQ_TRY(wire::String(j, "service_version", v.service_version));
  TQ_TRY(wire::String(j, "hostname", v.hostname));
  TQ_TRY(wire::Time(j, "now", v.now));
  TQ_TRY(wire::Int(j, "uptime_sec", v.uptime_sec));
  TQ_TRY(wire::Int(j, "active_sessions", v.active_sessions));
  TQ_TRY(wire::Int(j, "closed_sessions", v.closed_sessions));
  TQ_TRY(wire::Float32(j, "total_outbound_bitrate_kbps", v.total_outbound_bitrate_kbps));
  return Ok();
}

// Fills one snapshot from an array element: the flat members first, then the three optional nested
// objects.
Status decodeSnapshot(const json& j, SessionSnapshot& s) {
  TQ_TRY(wire::ExpectObject(j, "SessionSnapshot"));
  TQ_TRY(wire::String(j, "session_id", s.session_id));
  TQ_TRY(wire::String(j, "client_id", s.client_id));
  TQ_TRY(wire::String(j, "user", s.user));
  TQ_TRY(wire::Uint32(j, "display", s.display));
  TQ_TRY(wire::Int(j, "port_offset", s.port_offset));
  TQ_TRY(wire::Time(j, "started_at", s.started_at));
  TQ_TRY(wire::Time(j, "last_update_at", s.last_update_at));
  TQ_TRY(wire::Bool(j, "closed", s.closed));
  TQ_TRY(wire::NullableTime(j, "closed_at", s.closed_at));
  TQ_TRY(wire::Bool(j, "valid", s.valid));
  // A missing or null "context" keeps the zero defaults; one that is present but not an object
  // fails with the nested type's name.
  if (auto it = j.find("context"); it != j.end() && !it->is_null()) {
    TQ_TRY(wire::ExpectObject(*it, "SessionContext"));
    TQ_TRY(wire::Int(*it, "screen_width", s.context.screen_width));
    TQ_TRY(wire::Int(*it, "screen_height", s.context.screen_height));
    TQ_TRY(wire::Bool(*it, "autobitrate_enabled", s.context.autobitrate_enabled));
  }
  // "video" and "network" follow the same rule: absent or null keeps every metric at zero.
  if (auto it = j.find("video"); it != j.end() && !it->is_null()) {
    const json& v = *it;
    TQ_TRY(wire::ExpectObject(v, "VideoMetrics"));
    VideoMetrics& m = s.video;
    TQ_TRY(wire::Float32(v, "bitrate_kbps", m.bitrate_kbps));
    TQ_TRY(wire::Float32(v, "iframe_kb", m.iframe_kb));
    TQ_TRY(wire::Float32(v, "server_framerate", m.server_framerate));
    TQ_TRY(wire::Float32(v, "client_framerate", m.client_framerate));
    TQ_TRY(wire::Float32(v, "capture_time_ms", m.capture_time_ms));
    TQ_TRY(wire::Float32(v, "encoder_time_ms", m.encoder_time_ms));
    TQ_TRY(wire::Float32(v, "decoder_time_ms", m.decoder_time_ms));
    TQ_TRY(wire::Float32(v, "render_time_ms", m.render_time_ms));
    TQ_TRY(wire::Float32(v, "decoder_queue_size", m.decoder_queue_size));
    TQ_TRY(wire::Float32(v, "render_queue_size", m.render_queue_size));
    TQ_TRY(wire::Float32(v, "dropped_frames", m.dropped_frames));
    TQ_TRY(wire::Float32(v, "fec_redundancy_percent", m.fec_redundancy_percent));
    TQ_TRY(wire::Float32(v, "network_efficiency_percent", m.network_efficiency_percent));
  }
  if (auto it = j.find("network"); it != j.end() && !it->is_null()) {
    const json& n = *it;
    TQ_TRY(wire::ExpectObject(n, "NetworkMetrics"));
    TQ_TRY(wire::Float32(n, "rtt_ms", s.network.rtt_ms));
    TQ_TRY(wire::Float32(n, "jitter_ms", s.network.jitter_ms));
    TQ_TRY(wire::Float32(n, "server_lossrate_percent", s.network.server_lossrate_percent));
    TQ_TRY(wire::Float32(n, "client_lossrate_percent", s.network.client_lossrate_percent));
  }
  return Ok();
}

// Appends each element of the named array to out in array order. A missing or null member leaves
// out untouched. Any other non-array fails, and the message says "object" when an object stands
// there and "value" otherwise. The first element that fails to decode stops the loop and becomes
// the returned error.
Status decodeSnapshots(const json& j, const char* key, std::vector<SessionSnapshot>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) {
    return Fail(fmt::format("json: cannot unmarshal {} into field {} of type array",
                            it->is_object() ? "object" : "value", key));
  }
  for (const json& e : *it) {
    SessionSnapshot s;
    TQ_TRY(decodeSnapshot(e, s));
    out.push_back(std::move(s));
  }
  return Ok();
}

}  // namespace

// The top-level object check happens inside decodeVM.
Result<VMAggregate> ParseVMAggregate(std::string_view body) {
  TQ_ASSIGN_OR_RETURN(json j, wire::Parse(body));
  VMAggregate v;
  TQ_TRY(decodeVM(j, v));
  return v;
}

Result<SessionsResponse> ParseSessionsResponse(std::string_view body) {
  TQ_ASSIGN_OR_RETURN(json j, wire::Parse(body));
  TQ_TRY(wire::ExpectObject(j, "SessionsResponse"));
  SessionsResponse r;
  // For a JSON null body the zero-valued response is returned without reading any member.
  if (j.is_null()) return r;
  // The "vm" member is optional; when it is absent or null, r.vm keeps its defaults.
  if (auto it = j.find("vm"); it != j.end() && !it->is_null()) TQ_TRY(decodeVM(*it, r.vm));
  TQ_TRY(decodeSnapshots(j, "sessions", r.sessions));
  return r;
}

Result<WindowResponse> ParseWindowResponse(std::string_view body) {
  TQ_ASSIGN_OR_RETURN(json j, wire::Parse(body));
  TQ_TRY(wire::ExpectObject(j, "WindowResponse"));
  WindowResponse r;
  if (j.is_null()) return r;
  TQ_TRY(wire::String(j, "session_id", r.session_id));
  TQ_TRY(wire::Int(j, "interval_ms", r.interval_ms));
  TQ_TRY(decodeSnapshots(j, "samples", r.samples));
  return r;
}

nlohmann::ordered_json ToJSON(const VMAggregate& v) {
  json j;
  j["service_version"] = v.service_version;
  j["hostname"] = v.hostname;
  j["now"] = wire::TimeValue(v.now);
  j["uptime_sec"] = v.uptime_sec;
  j["active_sessions"] = v.active_sessions;
  j["closed_sessions"] = v.closed_sessions;
  j["total_outbound_bitrate_kbps"] = wire::Float32Value(v.total_outbound_bitrate_kbps);
  return j;
}

nlohmann::ordered_json ToJSON(const SessionSnapshot& s) {
  json j;
  j["session_id"] = s.session_id;
  j["client_id"] = s.client_id;
  j["user"] = s.user;
  j["display"] = s.display;
  j["port_offset"] = s.port_offset;
  j["started_at"] = wire::TimeValue(s.started_at);
  j["last_update_at"] = wire::TimeValue(s.last_update_at);
  j["closed"] = s.closed;
  // closed_at is left out entirely when unset rather than written as null.
  if (s.closed_at) j["closed_at"] = wire::NullableTimeValue(s.closed_at);
  j["valid"] = s.valid;
  // context, video and network are always written, even when all zero, though the decoders accept
  // them missing.
  json c;
  c["screen_width"] = s.context.screen_width;
  c["screen_height"] = s.context.screen_height;
  c["autobitrate_enabled"] = s.context.autobitrate_enabled;
  j["context"] = std::move(c);
  const VideoMetrics& m = s.video;
  json v;
  v["bitrate_kbps"] = wire::Float32Value(m.bitrate_kbps);
  v["iframe_kb"] = wire::Float32Value(m.iframe_kb);
  v["server_framerate"] = wire::Float32Value(m.server_framerate);
  v["client_framerate"] = wire::Float32Value(m.client_framerate);
  v["capture_time_ms"] = wire::Float32Value(m.capture_time_ms);
  v["encoder_time_ms"] = wire::Float32Value(m.encoder_time_ms);
  v["decoder_time_ms"] = wire::Float32Value(m.decoder_time_ms);
  v["render_time_ms"] = wire::Float32Value(m.render_time_ms);
  v["decoder_queue_size"] = wire::Float32Value(m.decoder_queue_size);
  v["render_queue_size"] = wire::Float32Value(m.render_queue_size);
  v["dropped_frames"] = wire::Float32Value(m.dropped_frames);
  v["fec_redundancy_percent"] = wire::Float32Value(m.fec_redundancy_percent);
  v["network_efficiency_percent"] = wire::Float32Value(m.network_efficiency_percent);
  j["video"] = std::move(v);
  json n;
  n["rtt_ms"] = wire::Float32Value(s.network.rtt_ms);
  n["jitter_ms"] = wire::Float32Value(s.network.jitter_ms);
  n["server_lossrate_percent"] = wire::Float32Value(s.network.server_lossrate_percent);
  n["client_lossrate_percent"] = wire::Float32Value(s.network.client_lossrate_percent);
  j["network"] = std::move(n);
  return j;
}

nlohmann::ordered_json ToJSON(const SessionsResponse& r) {
  json j;
  j["vm"] = ToJSON(r.vm);
  // Starting from json::array() makes an empty list encode as [] rather than null.
  json list = json::array();
  for (const auto& s : r.sessions) list.push_back(ToJSON(s));
  j["sessions"] = std::move(list);
  return j;
}

nlohmann::ordered_json ToJSON(const WindowResponse& r) {
  json j;
  j["session_id"] = r.session_id;
  j["interval_ms"] = r.interval_ms;
  json list = json::array();
  for (const auto& s : r.samples) list.push_back(ToJSON(s));
  j["samples"] = std::move(list);
  return j;
}

}  // namespace tq::tqservice
