// POST /stop in the key style the service accepts. Releases of the service
// differ: some want camel-case keys, some snake-case, and strict ones refuse
// keys they do not know. The first stop sends both styles; a refusal that
// objects to keys falls back to one style at a time, and the accepted style
// is remembered for the next stop.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/base/enum_names.h"

#include "internal/tqservice/client.h"

namespace tq::tqservice {

// Names a dialect for StopResult and the logs; any value outside the three names falls back to
// both, for example 7.
std::string_view String(StopDialect d) {
  static constexpr std::array<std::string_view, 3> kNames = {"both", "camel", "snake"};
  return EnumName(kNames, d, "both");
}

// No error is not retryable, and schema, forbidden, owner-mismatch and unknown-id errors are
// final. Every other error is retryable, including internal, capacity, transport and unrelated
// ones. Is also matches wrapped sentinels.
bool StopRetryable(const Error* err) {
  if (!err) return false;
  for (const Error* s :
       {&ErrStopRejected, &ErrStopForbidden, &ErrStopOwnedByOther, &ErrStopOwnerUnknown, &ErrStopSessionUnknown}) {
    if (Is(*err, *s)) return false;
  }
  return true;
}

// Tests the sentinels in order and maps the first match to a stop reason. A missing error yields
// Unverified, and anything unmatched, ErrStopInternal included, yields Transport.
StopReason reasonFor(const Error* err) {
  if (!err) return StopReason::Unverified;
  if (Is(*err, ErrStopOwnedByOther)) return StopReason::OwnedByOtherClient;
  if (Is(*err, ErrStopRejected)) return StopReason::Schema;
  if (Is(*err, ErrStopForbidden)) return StopReason::Forbidden;
  if (Is(*err, ErrStopCapacity)) return StopReason::Capacity;
  if (Is(*err, ErrStopOwnerUnknown)) return StopReason::UnknownTQSClient;
  if (Is(*err, ErrStopSessionUnknown)) return StopReason::UnknownTQSSession;
  return StopReason::Transport;
}

// Case-insensitive search for words that signal a refusal of unknown keys. "UNKNOWN field" and
// "field is EXTRA" match, "bad request" does not. Only such refusals move StopSession on to
// another key style.
bool strictSchemaRejection(std::string_view body) {
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : {"unknown", "unexpected", "extra"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Guarded by dialectMu_ so a stop that records the learned style and one that reads it do not
// race.
StopDialect Client::rememberedDialect() const {
  std::lock_guard lock(dialectMu_);
  return dialect_;
}

// A remembered style goes first, with the other single style as fallback. With nothing learned,
// the plan is both styles together, then camel, then snake.
std::vector<StopDialect> Client::dialectPlan() const {
  switch (rememberedDialect()) {
    case StopDialect::camel:
      return {StopDialect::camel, StopDialect::snake};
    case StopDialect::snake:
      return {StopDialect::snake, StopDialect::camel};
    default:
      return {StopDialect::both, StopDialect::camel, StopDialect::snake};
  }
}

void Client::rememberDialect(StopDialect d) {
  std::lock_guard lock(dialectMu_);
  dialect_ = d;
}

// Turns a status into a wrapped sentinel whose message ends with the body: 403 with "nope" gives
// "tq-service rejected /stop: forbidden: nope". 200 is success, and any status outside the table
// becomes a transport failure that names the status.
std::optional<Error> StopReplyError(int status, std::string_view body) {
  const Error* sentinel = nullptr;
  switch (status) {
    case 200:
      return std::nullopt;
    case 400:
      sentinel = &ErrStopRejected;
      break;
    case 403:
      sentinel = &ErrStopForbidden;
      break;
    case 428:
      sentinel = &ErrStopOwnedByOther;
      break;
    case 500:
      sentinel = &ErrStopInternal;
      break;
    case 503:
      sentinel = &ErrStopCapacity;
      break;
    default:
      return Error::Wrapped(fmt::format("{}: HTTP {}: {}", ErrStopTransport.message(), status, body), ErrStopTransport);
  }
  return Error::Wrapped(fmt::format("{}: {}", sentinel->message(), body), *sentinel);
}

std::pair<StopResult, std::optional<Error>> Client::stopOnce(const Context& ctx, StopDialect style,
                                                             const StopRequest& req) const {
  // Each attempt gets its own deadline derived from the caller's context, so a slow first style
  // does not use up the time of the fallbacks.
  auto [attemptCtx, cancel] = WithTimeout(ctx, kStopAttemptDeadline);

  // request and username are sent in every style. The id and type keys are added in camel case
  // unless the style is snake, and in snake case unless it is camel, so both carries each of them
  // twice.
  Payload payload = {{"request", "stop"}, {"username", req.Username}};
  if (style != StopDialect::snake) {
    payload["sessionId"] = req.SessionID;
    payload["clientId"] = req.ClientID;
    payload["sessionType"] = req.SessionType;
  }
  if (style != StopDialect::camel) {
    payload["session_id"] = req.SessionID;
    payload["client_id"] = req.ClientID;
    payload["session_type"] = req.SessionType;
  }

  StopResult result;
  // The style is recorded before sending, so even a failed attempt reports which style it used.
  result.Dialect = std::string(String(style));
  auto reply = postDataWith(attemptCtx, &slowClient_, "/stop", payload);
  // With no reply at all, for example a refused connection, StatusCode stays 0 and the result is a
  // transport failure.
  if (!reply) {
    return {result, Error::Wrapped(fmt::format("{}: {}", ErrStopTransport.message(), reply.error().message()),
                                   ErrStopTransport)};
  }
  result.StatusCode = reply->status;
  // A status arrived but the body could not be read; the status is kept, the body is not, and the
  // outcome is a transport failure.
  if (reply->readError) {
    return {result, Error::Wrapped(fmt::format("{}: {}", ErrStopTransport.message(), reply->readError->message()),
                                   ErrStopTransport)};
  }
  result.Body = reply->body;
  return {result, StopReplyError(reply->status, reply->body)};
}

std::pair<StopResult, std::optional<Error>> Client::StopSession(const Context& ctx, StopRequest req) {
  // An empty id sends nothing and fails with ErrStopSessionUnknown, which is final and not
  // retryable.
  if (req.SessionID.empty()) return {StopResult{}, ErrStopSessionUnknown};
  // req is taken by value, so filling in the "dummy" default leaves the caller's request
  // unchanged.
  if (req.SessionType.empty()) req.SessionType = "dummy";

  std::pair<StopResult, std::optional<Error>> last;
  for (StopDialect style : dialectPlan()) {
    last = stopOnce(ctx, style, req);
    const auto& [result, err] = last;
    // Only a success updates the remembered style; a failure leaves it as it was.
    if (!err) {
      rememberDialect(style);
      return last;
    }
    // Any other failure, or a 400 whose body does not object to keys, ends the plan at once. Only
    // key refusals move on to the next style.
    if (!Is(*err, ErrStopRejected) || !strictSchemaRejection(result.Body)) return last;
  }
  // When every style was refused for its keys, the last attempt is returned, so Dialect names the
  // final style tried.
  return last;
}

}  // namespace tq::tqservice
