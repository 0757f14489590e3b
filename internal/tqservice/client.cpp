/*
 * Talks to the TQ Service over HTTP. Info and Ping use client_ directly. The metrics and
 * policy-list reads go through getJSON, and the Parse* helpers decode their replies. Commands go
 * through postDataWith, which encodes a Payload as compact JSON into the `data` query parameter
 * and returns the status, the body and any read error separately. Status falls back from Info to
 * Ping. SessionStatus and postPolicy build on postDataWith, and postPolicy turns some 400 replies
 * into success; PolicyList flattens grouped policy arrays into one PolicySnapshot.
 */
#include "internal/tqservice/client.h"

#include <fmt/format.h>

#include "internal/base/gostyle.h"
#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/tqservice/wire.h"

namespace tq::tqservice {

using wire::json;

Result<ServiceInfo> ParseServiceInfo(std::string_view body) {
  TQ_ASSIGN_OR_RETURN(json j, wire::Parse(body));
  TQ_TRY(wire::ExpectObject(j, "ServiceInfo"));
  ServiceInfo info;
  // A literal null body passes the object check and yields a default ServiceInfo: empty version,
  // zero sessions and no capabilities.
  if (j.is_null()) return info;
  TQ_TRY(wire::String(j, "service_version", info.service_version));
  TQ_TRY(wire::Int(j, "active_sessions", info.active_sessions));
  // A missing or null capabilities key leaves the vector empty. A non-array value, or any
  // non-string element, fails the whole parse. Unknown keys such as "x" are ignored.
  if (auto it = j.find("capabilities"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: cannot unmarshal value into field capabilities of type []string");
    for (const json& c : *it) {
      if (!c.is_string()) return Fail("json: cannot unmarshal value into field capabilities of type string");
      info.capabilities.push_back(c.get<std::string>());
    }
  }
  return info;
}

nlohmann::ordered_json ToJSON(const ServiceInfo& info) {
  json j;
  j["service_version"] = info.service_version;
  j["active_sessions"] = info.active_sessions;
  // All three fields are always written, and capabilities is written as an array even when it is
  // empty.
  j["capabilities"] = info.capabilities;
  return j;
}

Result<PolicyEntry> ParsePolicyEntry(const nlohmann::ordered_json& j) {
  TQ_TRY(wire::ExpectObject(j, "PolicyEntry"));
  PolicyEntry e;
  // Missing string keys leave the field empty; the test parses {"type":"usb","device_class":8}
  // with an empty mode and session_id. A wrongly typed value such as "device_class":"x" fails.
  TQ_TRY(wire::String(j, "type", e.type));
  TQ_TRY(wire::String(j, "mode", e.mode));
  TQ_TRY(wire::Int(j, "device_class", e.device_class));
  TQ_TRY(wire::String(j, "session_id", e.session_id));
  return e;
}

nlohmann::ordered_json ToJSON(const PolicyEntry& e) {
  json j;
  j["type"] = e.type;
  // Empty and zero fields are left out, so {usb, "", 0, ""} writes only {"type":"usb"}. postPolicy
  // differs and still sends device_class 0 for usb.
  if (!e.mode.empty()) j["mode"] = e.mode;
  if (e.device_class != 0) j["device_class"] = e.device_class;
  if (!e.session_id.empty()) j["session_id"] = e.session_id;
  return j;
}

namespace {

// The whole body, then closed.
Result<std::string> readBody(http::BodyStream& body) {
  // Reads in 16 KiB chunks until Read reports 0 bytes. The body is closed on both success and
  // error, so callers must not close it again. A read error discards the bytes already read.
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) {
      body.Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  body.Close();
  return out;
}

}  // namespace

Result<std::shared_ptr<http::Transport>> NewTransport(std::string_view address) {
  // Loopback addresses get the plain transport; every other address gets the general one, built
  // with default options.
  if (IsLoopbackAddress(address)) return http::Transport::NewPlain();
  return http::Transport::New({});
}

// Delegating constructor: the fast client has kFastTimeout and the slow client has a zero timeout,
// which postDataWith treats as having no limit of its own.
Client::Client(std::string_view address, int port, std::shared_ptr<http::Transport> transport)
    : Client(fmt::format("http://{}:{}", address, port), http::Client(transport, kFastTimeout),
             http::Client(transport, std::chrono::nanoseconds::zero())) {}

Result<std::string> Client::getJSON(const Context& ctx, std::string_view path) const {
  http::Request req;
  req.method = "GET";
  req.url = baseURL_ + std::string(path);
  auto resp = client_.Do(ctx, req);
  if (!resp) {
    return Fail(Error::Wrapped(fmt::format("GET {}: {}", path, resp.error().message()), resp.error()));
  }
  // Only 200 returns the body. Any other status fails as "GET <path>: HTTP <status>" without the
  // body; the test expects "GET /policy_list: HTTP 404". Transport errors keep their cause
  // wrapped.
  if (resp->status != 200) return Fail(fmt::format("GET {}: HTTP {}", path, resp->status));
  return std::move(resp->body);
}

Result<PostReply> Client::postDataWith(const Context& ctx, const http::Client* httpClient, std::string_view path,
                                       const Payload& payload) const {
  const http::Client& hc = httpClient ? *httpClient : client_;
  Context callCtx = ctx;
  ScopedCancel cancel;
  // When the chosen client has no timeout and the caller set no deadline, an 8 s deadline is added
  // so the call cannot hang. Its cancel lives in `cancel` until the function returns.
  if (hc.timeout() == std::chrono::nanoseconds::zero() && !ctx.Deadline()) {
    auto timed = WithTimeout(ctx, kSlowDefaultDeadline);
    callCtx = timed.ctx;
    cancel = std::move(timed.cancel);
  }

  // Keys in ascending order, '<' '>' '&' escaped as \u003c-style sequences;
  // bytes that are not UTF-8 become U+FFFD, so encoding cannot fail.
  OrderedJson obj = OrderedJson::object();
  // Payload is a std::map, so keys come out sorted by byte value: "sessionId" precedes
  // "session_id" because 'I' (0x49) sorts before '_' (0x5F).
  for (const auto& [k, v] : payload) obj[k] = v;
  std::string data = DumpCompact(obj, true);
  http::Request req;
  req.method = "POST";
  req.url = baseURL_ + std::string(path) + "?data=" + http::QueryEscape(data);
  // Stream rather than Do, so the status is in hand before the body is read and a body read
  // failure can be reported beside it.
  auto resp = hc.Stream(callCtx, req);
  if (!resp) {
    return Fail(Error::Wrapped(fmt::format("POST {}: {}", path, resp.error().message()), resp.error()));
  }
  // Read apart from the exchange: a body cut short is a read failure of a
  // reply that did arrive, not a transport failure with no status.
  PostReply reply{.status = resp->status};
  auto body = readBody(*resp->body);
  if (body) {
    reply.body = std::move(*body);
  } else {
    reply.readError =
        Error::Wrapped(fmt::format("reading {} response: {}", path, body.error().message()), body.error());
  }
  return reply;
}

tq::Status Client::Ping(const Context& ctx) const {
  http::Request req;
  // The method is left at the Request default; the test sees it arrive as GET.
  req.url = baseURL_ + "/ping";
  auto resp = client_.Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "pinging TQ Service"));
  if (resp->status != 200) return Fail(fmt::format("TQ Service ping returned status {}", resp->status));
  return Ok();
}

Result<ServiceInfo> Client::Info(const Context& ctx) const {
  http::Request req;
  req.url = baseURL_ + "/info";
  auto resp = client_.Stream(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "querying TQ Service info"));
  if (resp->status != 200) {
    // readBody is skipped on this path, so the body is closed here.
    resp->body->Close();
    return Fail(fmt::format("TQ Service info returned status {}", resp->status));
  }
  auto body = readBody(*resp->body);
  if (!body) return Fail(Wrap(body.error(), "reading TQ Service info response"));
  auto info = ParseServiceInfo(*body);
  if (!info) return Fail(Wrap(info.error(), "parsing TQ Service info"));
  return info;
}

std::pair<std::string, std::string> Client::Status(const Context& ctx) const {
  // Any Info failure falls back to Ping, so a broken /info costs two requests. Errors from both
  // calls are discarded.
  if (auto info = Info(ctx)) return {"running", info->service_version};
  if (Ping(ctx)) return {"running", ""};
  return {"stopped", ""};
}

std::pair<SessionState, std::optional<Error>> Client::SessionStatus(const Context& ctx,
                                                                    std::string_view sessionID) const {
  // The session id is sent under both key spellings in one payload.
  Payload payload = {{"session_id", sessionID}, {"sessionId", sessionID}};
  auto reply = postDataWith(ctx, &slowClient_, "/session_status", payload);
  if (!reply) return {StateUnknown, reply.error()};
  if (reply->readError) return {StateUnknown, *reply->readError};
  if (reply->status != 200) {
    return {StateUnknown, Error(fmt::format("session status: HTTP {}: {}", reply->status, reply->body))};
  }
  std::string status;
  auto parsed = wire::Parse(reply->body);
  // A parse failure, a non-object body and a non-string status all reach the single wrapped error
  // below.
  Result<void> decoded = parsed ? wire::ExpectObject(*parsed, "sessionStatusResponse") : Fail(parsed.error());
  if (decoded) decoded = wire::String(*parsed, "status", status);
  if (!decoded) return {StateUnknown, Wrap(decoded.error(), "parsing session status response")};
  // A missing status key leaves status empty, so it lands in the unrecognised branch, as "zombie"
  // does.
  if (status == "exists" || status == "missing" || status == "running") {
    return {SessionState{status}, std::nullopt};
  }
  return {StateUnknown, Error(fmt::format("session status: unrecognised state {}", Quote(status)))};
}

Result<SessionsResponse> Client::MetricsSessions(const Context& ctx) const {
  TQ_ASSIGN_OR_RETURN(std::string body, getJSON(ctx, "/metrics/sessions"));
  auto r = ParseSessionsResponse(body);
  if (!r) return Fail(Wrap(r.error(), "parsing /metrics/sessions"));
  return r;
}

Result<WindowResponse> Client::MetricsSessionWindow(const Context& ctx, std::string_view sessionID, int seconds) const {
  // Zero or negative windows become 60 seconds. The id is path-escaped, so "a/b c" becomes
  // "a%2Fb%20c".
  if (seconds <= 0) seconds = 60;
  std::string path = fmt::format("/metrics/sessions/{}/window?seconds={}", http::PathEscape(sessionID), seconds);
  TQ_ASSIGN_OR_RETURN(std::string body, getJSON(ctx, path));
  auto r = ParseWindowResponse(body);
  if (!r) return Fail(Wrap(r.error(), fmt::format("parsing /metrics/sessions/{}/window", sessionID)));
  return r;
}

Result<VMAggregate> Client::MetricsVM(const Context& ctx) const {
  TQ_ASSIGN_OR_RETURN(std::string body, getJSON(ctx, "/metrics/vm"));
  auto r = ParseVMAggregate(body);
  if (!r) return Fail(Wrap(r.error(), "parsing /metrics/vm"));
  return r;
}

tq::Status Client::postPolicy(const Context& ctx, std::string_view path, std::string_view tolerated,
                              const PolicyEntry& entry) const {
  Payload payload = {{"type", entry.type}};
  // device_class is sent only for usb and mode only for clipboard. A usb entry with mode "ignored"
  // sends {"device_class":0,"type":"usb"}; class 0 is kept here.
  if (entry.type == "usb") payload["device_class"] = entry.device_class;
  if (entry.type == "clipboard") payload["mode"] = entry.mode;
  if (!entry.session_id.empty()) payload["session_id"] = entry.session_id;
  TQ_ASSIGN_OR_RETURN(PostReply reply, postDataWith(ctx, nullptr, path, payload));
  if (reply.readError) return Fail(*reply.readError);
  if (reply.status == 200) return Ok();
  // The service answers 400 when there was nothing to change.
  if (reply.status == 400 && reply.body.find(tolerated) != std::string::npos) return Ok();
  // substr(1) drops the leading slash, giving e.g. "policy_add: HTTP 400: bad class".
  return Fail(fmt::format("{}: HTTP {}: {}", path.substr(1), reply.status, reply.body));
}

tq::Status Client::PolicyAdd(const Context& ctx, const PolicyEntry& entry) const {
  return postPolicy(ctx, "/policy_add", "already applied", entry);
}

tq::Status Client::PolicyRemove(const Context& ctx, const PolicyEntry& entry) const {
  return postPolicy(ctx, "/policy_remove", "not applied", entry);
}

Result<PolicySnapshot> Client::PolicyList(const Context& ctx) const {
  TQ_ASSIGN_OR_RETURN(std::string body, getJSON(ctx, "/policy_list"));
  auto fail = [](const Error& e) { return Fail(Wrap(e, "parsing policy_list")); };
  auto parsed = wire::Parse(body);
  if (!parsed) return fail(parsed.error());
  const json& j = *parsed;
  if (auto s = wire::ExpectObject(j, "policyListResponse"); !s) return fail(s.error());
  PolicySnapshot snap;
  // A null body, or a missing or null policies key, yields an empty snapshot rather than an error.
  if (j.is_null()) return snap;
  auto it = j.find("policies");
  if (it == j.end() || it->is_null()) return snap;
  if (!it->is_array()) return fail(Error("json: cannot unmarshal value into field policies of type array"));
  // policies is an array of objects, each mapping a key to a list of entries. Null groups and null
  // lists are skipped.
  for (const json& group : *it) {
    if (group.is_null()) continue;
    if (!group.is_object()) return fail(Error("json: cannot unmarshal value into field policies of type map"));
    for (const auto& [key, list] : group.items()) {
      if (list.is_null()) continue;
      if (!list.is_array()) {
        return fail(Error(fmt::format("json: cannot unmarshal value into field {} of type array", key)));
      }
      // "global" feeds Global and any other key is taken as a session id. Lists under the same key
      // in later groups are appended in order, so two "global" groups give two entries.
      auto& dst = key == "global" ? snap.Global : snap.Sessions[key];
      for (const json& e : list) {
        auto entry = ParsePolicyEntry(e);
        if (!entry) return fail(entry.error());
        dst.push_back(std::move(*entry));
      }
    }
  }
  return snap;
}

}  // namespace tq::tqservice
