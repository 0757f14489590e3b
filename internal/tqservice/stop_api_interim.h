// Placeholder for the parts of the TQ Service client that the verified stop
// needs, declared exactly as client.h declares them. Removed when client.h
// is available on this branch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tq::tqservice {

// A session state as the service names it; two states are equal exactly when their names are.
struct SessionState {
  std::string value;
  // Running and exists both count as alive; missing, unknown and any other name do not.
  bool Alive() const { return value == "running" || value == "exists"; }
  bool operator==(const SessionState&) const = default;
};
inline const SessionState StateRunning{"running"};
inline const SessionState StateExists{"exists"};
inline const SessionState StateMissing{"missing"};
inline const SessionState StateUnknown{"unknown"};

// What one stop sends. An empty SessionID is refused before any request, and an empty SessionType
// is sent as "dummy".
struct StopRequest {
  std::string SessionID;
  std::string ClientID;
  std::string Username;
  std::string SessionType;
};

// StatusCode stays 0 when no HTTP status arrived, and Dialect names the key style of the attempt
// that produced the result.
struct StopResult {
  int StatusCode = 0;
  std::string Body;
  std::string Dialect;
};

// Sentinels that callers match with Is; the stop client wraps them and appends the reply body or
// the transport detail to these messages.
inline const Error ErrStopRejected = Error::Sentinel("tq-service rejected /stop payload");
inline const Error ErrStopForbidden = Error::Sentinel("tq-service rejected /stop: forbidden");
inline const Error ErrStopOwnedByOther =
    Error::Sentinel("tq-service: session owned by another client");
inline const Error ErrStopInternal = Error::Sentinel("tq-service internal error on /stop");
inline const Error ErrStopCapacity = Error::Sentinel("tq-service: capacity limit on /stop");
inline const Error ErrStopTransport = Error::Sentinel("tq-service /stop transport failure");
inline const Error ErrStopOwnerUnknown =
    Error::Sentinel("tq-service /stop: owner clientId unknown");
inline const Error ErrStopSessionUnknown =
    Error::Sentinel("tq-service /stop: tq-service sessionId unknown");

bool StopRetryable(const Error* err);
// Reference overloads so that callers holding an Error need not take its address.
inline bool StopRetryable(const Error& err) { return StopRetryable(&err); }
std::string_view reasonFor(const Error* err);
inline std::string_view reasonFor(const Error& err) { return reasonFor(&err); }

}  // namespace tq::tqservice
