// The session event the TQ Service pushes to the agent, one JSON line per
// connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace tq::tqservice {

struct SessionEvent {
  int64_t version = 0;  // stored, not interpreted
  std::string action;   // logged, not interpreted
  bool connected = false;
  bool idle = false;
  std::string user;
  std::string display;
  std::string session_id;
  std::string client_id;
  // Stamped by the agent when the event becomes its current observation;
  // never on the wire.
  uint64_t SnapshotGeneration = 0;

  bool operator==(const SessionEvent&) const = default;
};

// Missing members stay zero, unknown ones are ignored, a member of the wrong
// JSON type (a fractional version, say) fails the line.
[[nodiscard]] Result<SessionEvent> ParseSessionEvent(std::string_view line);
// Compact JSON without a line feed.
std::string EncodeSessionEvent(const SessionEvent& ev);

}  // namespace tq::tqservice
