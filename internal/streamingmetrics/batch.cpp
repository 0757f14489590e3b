/*
 * Converts the TQ Service's session snapshots into broker payloads and encodes a whole batch as
 * ordered JSON. headerOf copies a snapshot's session fields and pointOf turns one snapshot into a
 * sample point. The two public builders combine them into a payload with either one point or one
 * point per window sample. ToJSON then walks the batch, its sessions and their points.
 * ordered_json keeps insertion order, so the order of the assignments below is the member order on
 * the wire.
 */
#include "internal/streamingmetrics/batch.h"

#include "internal/tqservice/wire.h"

namespace tq::streamingmetrics {
namespace {

using json = nlohmann::ordered_json;
using tqservice::wire::Float32Value;
using tqservice::wire::TimeValue;

// A sample whose update time is the zero time takes `now` instead. Any other sample keeps its own
// time, offset included.
BrokerSamplePoint pointOf(const SessionSnapshot& s, SysTime now) {
  return {IsZero(s.last_update_at.time) ? ZonedTime{now} : s.last_update_at, s.valid, s.video, s.network};
}

// Copies every session field except the points. last_update_at is copied as given even when it is
// zero; only a point's ts gets the `now` fallback.
BrokerSessionPayload headerOf(const SessionSnapshot& s) {
  BrokerSessionPayload p;
  p.session_id = s.session_id;
  p.client_id = s.client_id;
  p.user = s.user;
  p.display = s.display;
  p.port_offset = s.port_offset;
  p.started_at = s.started_at;
  p.last_update_at = s.last_update_at;
  p.closed = s.closed;
  p.closed_at = s.closed_at;
  p.valid = s.valid;
  p.context = s.context;
  return p;
}

json toJSON(const VideoMetrics& m) {
  json v;
  v["bitrate_kbps"] = Float32Value(m.bitrate_kbps);
  v["iframe_kb"] = Float32Value(m.iframe_kb);
  v["server_framerate"] = Float32Value(m.server_framerate);
  v["client_framerate"] = Float32Value(m.client_framerate);
  v["capture_time_ms"] = Float32Value(m.capture_time_ms);
  v["encoder_time_ms"] = Float32Value(m.encoder_time_ms);
  v["decoder_time_ms"] = Float32Value(m.decoder_time_ms);
  v["render_time_ms"] = Float32Value(m.render_time_ms);
  v["decoder_queue_size"] = Float32Value(m.decoder_queue_size);
  v["render_queue_size"] = Float32Value(m.render_queue_size);
  v["dropped_frames"] = Float32Value(m.dropped_frames);
  v["fec_redundancy_percent"] = Float32Value(m.fec_redundancy_percent);
  v["network_efficiency_percent"] = Float32Value(m.network_efficiency_percent);
  return v;
}

json toJSON(const NetworkMetrics& n) {
  json v;
  v["rtt_ms"] = Float32Value(n.rtt_ms);
  v["jitter_ms"] = Float32Value(n.jitter_ms);
  v["server_lossrate_percent"] = Float32Value(n.server_lossrate_percent);
  v["client_lossrate_percent"] = Float32Value(n.client_lossrate_percent);
  return v;
}

json toJSON(const BrokerSessionPayload& p) {
  json j;
  j["session_id"] = p.session_id;
  j["client_id"] = p.client_id;
  j["user"] = p.user;
  j["display"] = p.display;
  j["port_offset"] = p.port_offset;
  j["started_at"] = TimeValue(p.started_at);
  j["last_update_at"] = TimeValue(p.last_update_at);
  j["closed"] = p.closed;
  // With no close time the member is left out entirely rather than written as null.
  if (p.closed_at) j["closed_at"] = TimeValue(*p.closed_at);
  j["valid"] = p.valid;
  json c;
  c["screen_width"] = p.context.screen_width;
  c["screen_height"] = p.context.screen_height;
  c["autobitrate_enabled"] = p.context.autobitrate_enabled;
  j["context"] = std::move(c);
  // Starts as an explicit array so a session with no points still encodes as [] and not null.
  json points = json::array();
  for (const auto& s : p.snapshots) {
    json pt;
    pt["ts"] = TimeValue(s.ts);
    pt["valid"] = s.valid;
    pt["video"] = toJSON(s.video);
    pt["network"] = toJSON(s.network);
    points.push_back(std::move(pt));
  }
  j["snapshots"] = std::move(points);
  return j;
}

}  // namespace

// Always yields exactly one point, taken from the snapshot itself.
BrokerSessionPayload SnapshotToBrokerSession(const SessionSnapshot& snapshot, SysTime now) {
  BrokerSessionPayload p = headerOf(snapshot);
  p.snapshots.push_back(pointOf(snapshot, now));
  return p;
}

// Header fields come from `snapshot`, never from the samples. An empty `samples` gives a payload
// with no points, and each sample gets its own zero-time fallback.
BrokerSessionPayload WindowToBrokerSession(const std::vector<SessionSnapshot>& samples, const SessionSnapshot& snapshot,
                                           SysTime now) {
  BrokerSessionPayload p = headerOf(snapshot);
  p.snapshots.reserve(samples.size());
  for (const auto& s : samples) p.snapshots.push_back(pointOf(s, now));
  return p;
}

nlohmann::ordered_json ToJSON(const BrokerBatch& b) {
  json j;
  j["schema_version"] = b.schema_version;
  j["collected_at"] = TimeValue(b.collected_at);
  // Absent, the key is omitted. Present, it is written even if every field is zero.
  if (b.vm_aggregate) j["vm_aggregate"] = tqservice::ToJSON(*b.vm_aggregate);
  // Always written as an array, empty when the batch has no sessions.
  json sessions = json::array();
  for (const auto& s : b.sessions) sessions.push_back(toJSON(s));
  j["sessions"] = std::move(sessions);
  return j;
}

}  // namespace tq::streamingmetrics
