// The TQ Service's streaming-metrics replies as they arrive on the wire.
// The streaming-metrics poller converts them for the broker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace tq::tqservice {

// Times keep the offset the service wrote them with.
// An optional time with a JSON form of its own: absent is written as null;
// an empty string, null or a missing member reads as absent.
using nullableTime = std::optional<ZonedTime>;

struct VMAggregate {
  std::string service_version;
  std::string hostname;
  ZonedTime now{ZeroTime()};
  int64_t uptime_sec = 0;
  int64_t active_sessions = 0;
  int64_t closed_sessions = 0;
  float total_outbound_bitrate_kbps = 0;
};

struct SessionContext {
  int64_t screen_width = 0;
  int64_t screen_height = 0;
  bool autobitrate_enabled = false;
};

struct VideoMetrics {
  float bitrate_kbps = 0;
  float iframe_kb = 0;
  float server_framerate = 0;
  float client_framerate = 0;
  float capture_time_ms = 0;
  float encoder_time_ms = 0;
  float decoder_time_ms = 0;
  float render_time_ms = 0;
  float decoder_queue_size = 0;
  float render_queue_size = 0;
  float dropped_frames = 0;
  float fec_redundancy_percent = 0;
  float network_efficiency_percent = 0;
};

struct NetworkMetrics {
  float rtt_ms = 0;
  float jitter_ms = 0;
  float server_lossrate_percent = 0;
  float client_lossrate_percent = 0;
};

struct SessionSnapshot {
  std::string session_id;
  std::string client_id;
  std::string user;
  uint32_t display = 0;
  int64_t port_offset = 0;
  ZonedTime started_at{ZeroTime()};
  ZonedTime last_update_at{ZeroTime()};  // may be the zero time
  bool closed = false;
  nullableTime closed_at;  // omitted when absent
  bool valid = false;
  SessionContext context;
  VideoMetrics video;
  NetworkMetrics network;
};

struct SessionsResponse {
  VMAggregate vm;
  std::vector<SessionSnapshot> sessions;
};

struct WindowResponse {
  std::string session_id;
  int64_t interval_ms = 0;
  std::vector<SessionSnapshot> samples;  // oldest first
};

// Strict decoders: a member of the wrong JSON type fails the whole reply,
// unknown members are ignored, missing ones stay zero.
[[nodiscard]] Result<VMAggregate> ParseVMAggregate(std::string_view body);
[[nodiscard]] Result<SessionsResponse> ParseSessionsResponse(std::string_view body);
[[nodiscard]] Result<WindowResponse> ParseWindowResponse(std::string_view body);

// Encoders in the wire's member order; float members in their shortest
// 32-bit form.
nlohmann::ordered_json ToJSON(const VMAggregate& v);
nlohmann::ordered_json ToJSON(const SessionSnapshot& s);
nlohmann::ordered_json ToJSON(const SessionsResponse& r);
nlohmann::ordered_json ToJSON(const WindowResponse& r);

}  // namespace tq::tqservice
