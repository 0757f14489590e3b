// Client of the TQ Service's loopback HTTP API. Reads are GETs with JSON
// replies; commands are POSTs with an empty body whose JSON argument travels
// form-encoded in the single query parameter `data`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/http.h"
#include "internal/tqservice/metrics_records.h"
#include "internal/tqservice/stop_reason.h"

namespace tq::tqservice {

// State of one streaming session as the service reports it.
struct SessionState {
  std::string value;
  bool Alive() const { return value == "running" || value == "exists"; }
  bool operator==(const SessionState&) const = default;
};
inline const SessionState StateRunning{"running"};
inline const SessionState StateExists{"exists"};
inline const SessionState StateMissing{"missing"};
// The client's own value when the state was not learned.
inline const SessionState StateUnknown{"unknown"};

struct ServiceInfo {
  std::string service_version;
  int64_t active_sessions = 0;
  std::vector<std::string> capabilities;
};
[[nodiscard]] Result<ServiceInfo> ParseServiceInfo(std::string_view body);
nlohmann::ordered_json ToJSON(const ServiceInfo& info);

struct PolicyEntry {
  std::string type;          // "clipboard" or "usb"
  std::string mode;          // clipboard mode; omitted when empty
  int64_t device_class = 0;  // USB class 0-255; omitted when 0
  std::string session_id;    // omitted for a VM-wide policy
  bool operator==(const PolicyEntry&) const = default;
};
[[nodiscard]] Result<PolicyEntry> ParsePolicyEntry(const nlohmann::ordered_json& j);
nlohmann::ordered_json ToJSON(const PolicyEntry& e);

struct PolicySnapshot {
  std::vector<PolicyEntry> Global;
  std::map<std::string, std::vector<PolicyEntry>> Sessions;
};

// Key styles of the /stop payload.
enum class StopDialect : int { both = 0, camel = 1, snake = 2 };
// "both", "camel", "snake"; any other value prints as "both".
std::string_view String(StopDialect d);

struct StopRequest {
  std::string SessionID;    // required
  std::string ClientID;     // may be empty
  std::string Username;     // may be empty
  std::string SessionType;  // empty is sent as "dummy"
};

struct StopResult {
  int StatusCode = 0;  // 0 when no HTTP reply was obtained
  std::string Body;
  std::string Dialect;  // key style of the attempt that produced this result
};

// Every error of a stop attempt wraps exactly one of these.
inline const Error ErrStopRejected = Error::Sentinel("tq-service rejected /stop payload");
inline const Error ErrStopForbidden = Error::Sentinel("tq-service rejected /stop: forbidden");
inline const Error ErrStopOwnedByOther = Error::Sentinel("tq-service: session owned by another client");
inline const Error ErrStopInternal = Error::Sentinel("tq-service internal error on /stop");
inline const Error ErrStopCapacity = Error::Sentinel("tq-service: capacity limit on /stop");
inline const Error ErrStopTransport = Error::Sentinel("tq-service /stop transport failure");
inline const Error ErrStopOwnerUnknown = Error::Sentinel("tq-service /stop: owner clientId unknown");
inline const Error ErrStopSessionUnknown = Error::Sentinel("tq-service /stop: tq-service sessionId unknown");

// The outcome of an HTTP reply to /stop: none for 200, else the error that
// wraps the sentinel of its status (the transport one for any other status).
std::optional<Error> StopReplyError(int status, std::string_view body);

// False for no error and for the 400, 403, 428, owner-unknown and
// sessionId-unknown sentinels; true for everything else.
bool StopRetryable(const Error* err);
inline bool StopRetryable(const Error& err) { return StopRetryable(&err); }
// The stop reason word for an outcome; no error means "unverified".
StopReason reasonFor(const Error* err);
inline StopReason reasonFor(const Error& err) { return reasonFor(&err); }
// A 400 body that objects to keys: mentions unknown, unexpected or extra.
bool strictSchemaRejection(std::string_view body);

// A command's JSON argument; members come out in ascending key order.
using Payload = std::map<std::string, nlohmann::ordered_json>;

// The outcome of postDataWith: HTTP status and body text. A body that
// could not be read whole leaves `body` empty and sets `readError` ("reading
// <path> response: <cause>"); the status is the one the service sent.
struct PostReply {
  int status = 0;
  std::string body;
  std::optional<Error> readError;
};

// The transport for a service at `address`: the plain one for loopback (the
// usual place, where no proxy applies anyway), the general one otherwise.
[[nodiscard]] Result<std::shared_ptr<http::Transport>> NewTransport(std::string_view address);

inline constexpr std::chrono::seconds kFastTimeout{5};
inline constexpr std::chrono::seconds kSlowDefaultDeadline{8};
inline constexpr std::chrono::seconds kStopAttemptDeadline{8};

// Shared by every task of the agent; only the remembered stop style changes.
class Client {
 public:
  // baseURL is "http://<address>:<port>" without a trailing slash. `client`
  // is the fast client (5 s per request), `slowClient` has no overall limit.
  Client(std::string baseURL, http::Client client, http::Client slowClient)
      : baseURL_(std::move(baseURL)), client_(std::move(client)), slowClient_(std::move(slowClient)) {}
  // The usual wiring: "http://%s:%d", a 5 s fast client and an unbounded slow
  // one over the same transport.
  Client(std::string_view address, int port, std::shared_ptr<http::Transport> transport);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& baseURL() const { return baseURL_; }

  [[nodiscard]] tq::Status Ping(const Context& ctx) const;
  [[nodiscard]] Result<ServiceInfo> Info(const Context& ctx) const;
  // ("running", version) when /info answers, ("running", "") when only /ping
  // does, else ("stopped", ""). Never fails.
  std::pair<std::string, std::string> Status(const Context& ctx) const;
  // On error the state is StateUnknown.
  [[nodiscard]] std::pair<SessionState, std::optional<Error>> SessionStatus(const Context& ctx,
                                                                            std::string_view sessionID) const;

  [[nodiscard]] Result<SessionsResponse> MetricsSessions(const Context& ctx) const;
  [[nodiscard]] Result<WindowResponse> MetricsSessionWindow(const Context& ctx, std::string_view sessionID,
                                                            int seconds) const;
  [[nodiscard]] Result<VMAggregate> MetricsVM(const Context& ctx) const;

  [[nodiscard]] tq::Status PolicyAdd(const Context& ctx, const PolicyEntry& entry) const;
  [[nodiscard]] tq::Status PolicyRemove(const Context& ctx, const PolicyEntry& entry) const;
  [[nodiscard]] Result<PolicySnapshot> PolicyList(const Context& ctx) const;

  // One /stop, falling back between key styles when the service objects to
  // keys. On error the result still carries the last attempt's status, body
  // and style.
  [[nodiscard]] std::pair<StopResult, std::optional<Error>> StopSession(const Context& ctx, StopRequest req);

  // The style the next stop starts with (tests and diagnostics).
  StopDialect rememberedDialect() const;

 private:
  [[nodiscard]] Result<std::string> getJSON(const Context& ctx, std::string_view path) const;
  // `httpClient` null means the fast client.
  [[nodiscard]] Result<PostReply> postDataWith(const Context& ctx, const http::Client* httpClient,
                                               std::string_view path, const Payload& payload) const;
  [[nodiscard]] tq::Status postPolicy(const Context& ctx, std::string_view path, std::string_view tolerated,
                                      const PolicyEntry& entry) const;

  std::vector<StopDialect> dialectPlan() const;
  void rememberDialect(StopDialect d);
  std::pair<StopResult, std::optional<Error>> stopOnce(const Context& ctx, StopDialect style,
                                                       const StopRequest& req) const;

  const std::string baseURL_;
  const http::Client client_;
  const http::Client slowClient_;
  mutable std::mutex dialectMu_;
  StopDialect dialect_ = StopDialect::both;  // guarded by dialectMu_
};

}  // namespace tq::tqservice
