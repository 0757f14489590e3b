/*
 * Talks to the broker's agent API over HTTP. Client holds the base URL, an HTTP client bounded by
 * kRequestTimeout, a logger, the JWT under token_mu_, and the measured clock offset under
 * clock_mu_. Most calls go through exchange, which builds the request, sends it and reads a capped
 * body into a Reply. Each caller then checks the status, unwraps the {"data": …} envelope and
 * decodes the payload, wording decode failures like Go's encoding/json. Enroll stores the JWT and
 * Heartbeat may refresh it, while FetchDomainSecret and DownloadRelease work on the response
 * stream directly.
 */
#include "internal/broker/client.h"

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/gostyle.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/crypto/crypto.h"

namespace tq::broker {
namespace {

// A failure text quotes the start of the body only: a peer's megabyte
// reply does not become a megabyte log line.
std::string BodyText(const std::string& body) { return ClipText(body); }

// has_data tells a missing data member apart from "data": null.
struct Envelope {
  bool has_data = false;
  OrderedJson data;  // null when absent
};

// The broker's success envelope: an object whose `data` member is the payload.
Result<Envelope> DecodeEnvelope(const std::string& body) {
  // A top-level null is accepted and yields an envelope without data; arrays, strings and numbers
  // are refused.
  TQ_ASSIGN_OR_RETURN(OrderedJson v, ParseJSON(body));
  if (!v.is_object() && !v.is_null()) {
    return Fail("json: cannot unmarshal " + std::string(JsonKindName(v)) + " into Go value of type broker.apiResponse");
  }
  Envelope env;
  if (v.is_object()) {
    if (auto it = v.find("data"); it != v.end()) {
      env.has_data = true;
      env.data = std::move(*it);
    }
  }
  return env;
}

// Reads in 16 KiB steps until end of stream or limit bytes. The default limit is the largest
// size_t, which in effect means no limit.
Result<std::string> ReadAll(http::BodyStream& body, size_t limit = static_cast<size_t>(-1)) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // The read size is clamped so the total never passes limit.
    TQ_ASSIGN_OR_RETURN(size_t n, body.Read(buf, std::min(sizeof buf, limit - out.size())));
    if (n == 0) break;
    out.append(buf, n);
  }
  // The stack buffer is wiped so response bytes do not remain on the stack after returning.
  crypto::Cleanse(buf, sizeof buf);
  return out;
}

}  // namespace

void ZeroBytes(std::span<char> buf) { crypto::Cleanse(buf.data(), buf.size()); }

std::pair<std::chrono::nanoseconds, bool> ClockOffset(const Client* c) {
  // A null client reports a zero offset marked as unknown.
  if (c == nullptr) return {std::chrono::nanoseconds(0), false};
  return c->ClockOffset();
}

Client::Client(std::string base_url, std::shared_ptr<http::Transport> transport, log::Logger logger)
    : base_url_(std::move(base_url)), http_(std::move(transport), kRequestTimeout), logger_(std::move(logger)) {}

// The CA file is read only to fail early if it cannot be read; its contents are dropped and only
// the path goes to the transport. The proxy URL is likewise parsed only to validate it.
Result<std::shared_ptr<Client>> Client::NewClient(const std::string& base_url, const std::string& ca_cert_path,
                                                  const std::string& proxy_url, log::Logger logger) {
  http::TransportOptions opts;
  if (!ca_cert_path.empty()) {
    auto pem = ReadFile(ca_cert_path);
    if (!pem) return Fail(Wrap(pem.error(), "reading CA cert " + ca_cert_path));
    // The transport re-reads it when it changes.
    opts.extra_ca_file = ca_cert_path;
  }
  if (!proxy_url.empty()) {
    if (auto s = ParseURL(proxy_url); !s) return Fail(Wrap(s.error(), "parsing proxy URL " + proxy_url));
    opts.proxy = proxy_url;
  }
  TQ_ASSIGN_OR_RETURN(auto transport, http::Transport::New(opts));
  return std::make_shared<Client>(base_url, std::move(transport), logger.With("component", "broker-client"));
}

void Client::SetJWT(std::string token) {
  std::lock_guard lock(token_mu_);
  jwt_ = std::move(token);
}

std::string Client::JWT() const {
  std::lock_guard lock(token_mu_);
  return jwt_;
}

// Shares the transport but uses a zero timeout. DownloadRelease uses it so a long binary transfer
// is not cut off by kRequestTimeout.
http::Client Client::HTTPClient() const { return http::Client(http_.transport(), std::chrono::nanoseconds(0)); }

std::pair<std::chrono::nanoseconds, bool> Client::ClockOffset() const {
  std::lock_guard lock(clock_mu_);
  return {clock_offset_, clock_known_};
}

// The offset is the broker's Date minus the midpoint of the round trip. For example, sent at
// 10:00:00 and headers received at 10:00:02 give a midpoint of 10:00:01, and a Date of 10:00:04
// gives an offset of +3 s. A missing or unparseable Date leaves the previous offset untouched.
void Client::noteBrokerClock(const std::optional<std::string>& date, SysTime sent, SysTime received) {
  if (!date || date->empty()) return;
  auto broker_time = ParseHTTPDate(*date);
  if (!broker_time) return;
  SysTime midpoint = sent + (received - sent) / 2;
  std::lock_guard lock(clock_mu_);
  clock_offset_ = std::chrono::duration_cast<std::chrono::nanoseconds>(*broker_time - midpoint);
  clock_known_ = true;
}

// texts supplies the wrap prefixes for the create, send and read stages. sent, when given, is
// stamped just before sending. max_body caps how much of the reply is kept.
Result<Client::Reply> Client::exchange(const Context& ctx, const char* method, const std::string& path,
                                       const std::string* body, bool auth, std::vector<http::Header> extra,
                                       const Texts& texts, SysTime* sent, size_t max_body) {
  http::Request req;
  req.method = method;
  req.url = base_url_ + path;
  // The URL is parsed only to reject a malformed one before sending.
  if (auto s = ParseURL(req.url); !s) return Fail(Wrap(s.error(), texts.create));
  if (body != nullptr) {
    req.body = *body;
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (auth) req.headers.push_back(bearer());
  for (auto& h : extra) req.headers.push_back(std::move(h));

  if (sent != nullptr) *sent = std::chrono::system_clock::now();
  auto resp = http_.Stream(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), texts.send));
  Reply reply;
  reply.status = resp->status;
  reply.headers = std::move(resp->headers);
  reply.headers_at = resp->headers_at;
  // One byte past the cap tells an oversized reply from one that fits.
  auto data = ReadAll(*resp->body, max_body + 1);
  resp->body->Close();
  if (!data) return Fail(Wrap(data.error(), texts.read));
  // With max_body 1000, up to 1001 bytes are read, and a 1001-byte result means the reply did not
  // fit.
  if (data->size() > max_body) {
    return Fail(Wrap(Error(fmt::format("reply body larger than {} bytes", max_body)), texts.read));
  }
  reply.body = std::move(*data);
  return reply;
}

// Any HTTP response counts as reachable. The status is not examined and the body is closed unread.
Status Client::Ping(const Context& ctx) {
  http::Request req;
  req.url = base_url_ + "/api/v1/agent/config";
  if (auto s = ParseURL(req.url); !s) return Fail(Wrap(s.error(), "creating ping request"));
  req.headers.push_back(bearer());
  auto resp = http_.Stream(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "broker unreachable"));
  resp->body->Close();
  return Ok();
}

// Enrollment is sent without the bearer header. On success the returned JWT is stored for later
// authenticated calls.
Result<EnrollResponse> Client::Enroll(const Context& ctx, const EnrollRequest& req) {
  OrderedJson j = ToJSON(req);
  if (auto s = CheckEncodable(j); !s) return Fail(Wrap(s.error(), "marshaling enroll request"));
  std::string body = DumpCompact(j);
  TQ_ASSIGN_OR_RETURN(Reply r,
                      exchange(ctx, "POST", "/api/v1/agent/enroll", &body, false, {},
                               {"creating enroll request", "sending enroll request", "reading enroll response"}));
  if (r.status != 200) return Fail(fmt::format("enrollment failed: HTTP {}: {}", r.status, BodyText(r.body)));
  auto env = DecodeEnvelope(r.body);
  if (!env) return Fail(Wrap(env.error(), "parsing enroll response envelope"));
  // A missing data member is reported with the same text Go's decoder gives for empty input.
  if (!env->has_data) return Fail("parsing enroll response data: unexpected end of JSON input");
  auto resp = DecodeEnrollResponse(env->data);
  if (!resp) return Fail(Wrap(resp.error(), "parsing enroll response data"));
  SetJWT(resp->jwt);
  logger_.Info("broker accepted enrollment", "agent_id", resp->agent_id);
  return std::move(*resp);
}

Result<HeartbeatResponse> Client::Heartbeat(const Context& ctx, const HeartbeatRequest& req) {
  OrderedJson j = ToJSON(req);
  if (auto s = CheckEncodable(j); !s) return Fail(Wrap(s.error(), "marshaling heartbeat"));
  std::string body = DumpCompact(j);
  SysTime sent{};
  TQ_ASSIGN_OR_RETURN(
      Reply r, exchange(ctx, "POST", "/api/v1/agent/heartbeat", &body, true, {},
                        {"creating heartbeat request", "sending heartbeat", "reading heartbeat response"}, &sent));
  // The clock is noted before the status check, so a non-200 reply that carries a Date still
  // updates the offset.
  noteBrokerClock(http::FindHeader(r.headers, "Date"), sent, r.headers_at);
  if (r.status != 200) return Fail(fmt::format("heartbeat failed: HTTP {}: {}", r.status, BodyText(r.body)));
  auto env = DecodeEnvelope(r.body);
  if (!env) return Fail(Wrap(env.error(), "parsing heartbeat response envelope"));
  if (!env->has_data) return Fail("parsing heartbeat response data: unexpected end of JSON input");
  auto resp = DecodeHeartbeatResponse(env->data);
  if (!resp) return Fail(Wrap(resp.error(), "parsing heartbeat response data"));
  // An empty jwt in the reply keeps the current token.
  if (!resp->jwt.empty()) {
    SetJWT(resp->jwt);
    logger_.Debug("JWT refreshed via heartbeat");
  }
  return std::move(*resp);
}

Result<ConfigFetch> Client::GetConfig(const Context& ctx, int64_t current_revision) {
  // The current revision goes in as the entity tag "rev-N", so an unchanged config comes back as
  // 304 with no body to decode.
  std::vector<http::Header> extra{{"If-None-Match", fmt::format("\"rev-{}\"", current_revision)}};
  TQ_ASSIGN_OR_RETURN(Reply r, exchange(ctx, "GET", "/api/v1/agent/config", nullptr, true, std::move(extra),
                                        {"creating config request", "fetching config", "reading config response"}));
  if (r.status == 304) return ConfigFetch{std::nullopt, current_revision};
  if (r.status != 200) return Fail(fmt::format("config fetch failed: HTTP {}: {}", r.status, BodyText(r.body)));
  auto env = DecodeEnvelope(r.body);
  if (!env) return Fail(Wrap(env.error(), "parsing config envelope"));
  if (!env->has_data) return Fail("parsing config data: unexpected end of JSON input");
  ConfigFetch out{std::nullopt, current_revision};
  // data: null gives no document, but the revision header below can still update the revision.
  if (!env->data.is_null()) {
    if (!env->data.is_object()) {
      return Fail("parsing config data: json: cannot unmarshal " + std::string(JsonKindName(env->data)) +
                  " into Go value of type map[string]interface {}");
    }
    out.document = NormalizeFreeForm(env->data);
    // The size limit applies to the compact serialization of the normalized document.
    if (size_t n = DumpCompact(*out.document).size(); n > kMaxConfigDocument) {
      return Fail(
          fmt::format("parsing config data: document of {} bytes exceeds the {}-byte limit", n, kMaxConfigDocument));
    }
  }
  // Go's strconv.ParseInt: optional sign, decimal digits, 64-bit range.
  if (auto rev = http::FindHeader(r.headers, "X-Config-Revision"); rev && !rev->empty()) {
    // Only an optional sign followed by decimal digits is accepted. For example, "+42" gives 42,
    // while "12a", a lone "-" and out-of-range values leave the current revision.
    std::string_view digits = *rev;
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      errno = 0;
      long long v = std::strtoll(rev->c_str(), nullptr, 10);
      if (errno != ERANGE) out.revision = v;
    }
  }
  return out;
}

// The raw body is returned unchanged once it is known to hold a non-empty keys array. An absent or
// null keys member counts as no keys.
Result<std::string> Client::FetchJWKS(const Context& ctx) {
  TQ_ASSIGN_OR_RETURN(Reply r, exchange(ctx, "GET", "/api/v1/sso/jwks", nullptr, false, {},
                                        {"creating jwks request", "fetching jwks", "reading jwks response"}));
  if (r.status != 200) return Fail(fmt::format("jwks fetch failed: HTTP {}: {}", r.status, BodyText(r.body)));
  auto doc = ParseJSON(r.body);
  if (!doc) return Fail(Wrap(doc.error(), "parsing jwks document"));
  if (!doc->is_object() && !doc->is_null()) {
    return Fail("parsing jwks document: json: cannot unmarshal " + std::string(JsonKindName(*doc)) +
                " into Go value of type struct { Keys []json.RawMessage \"json:\\\"keys\\\"\" }");
  }
  size_t keys = 0;
  if (doc->is_object()) {
    if (auto it = doc->find("keys"); it != doc->end() && !it->is_null()) {
      if (!it->is_array()) {
        return Fail("parsing jwks document: json: cannot unmarshal " + std::string(JsonKindName(*it)) +
                    " into Go struct field .keys of type []json.RawMessage");
      }
      keys = it->size();
    }
  }
  if (keys == 0) return Fail("jwks document has no keys");
  return std::move(r.body);
}

// Returns an outcome and never a Result. An empty token sends nothing and returns the default
// result. Transport failure maps to NotAvailable; a 200 with status "ok" and a secret maps to
// Issued; 404 and any other 200 give the default result; 409 gives ReplayDenied; any other status
// gives Failed.
DomainSecretResult Client::FetchDomainSecret(const Context& ctx, std::string_view sso_token) {
  DomainSecretResult out;
  if (sso_token.empty()) return out;
  OrderedJson j = OrderedJson::object();
  j["sso_token"] = std::string(sso_token);
  std::string body = DumpCompact(j);
  // The token's copy inside the JSON object is wiped once the body string has been built.
  ZeroBytes(j["sso_token"].get_ref<std::string&>());

  // A separate timeout bounds this call, and every return path calls cancel.
  auto [dctx, cancel] = WithTimeout(ctx, kDomainSecretTimeout);
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + "/api/v1/agent/sso/secret";
  if (auto s = ParseURL(req.url); !s) {
    cancel();
    ZeroBytes(body);
    return {DomainSecretFailed, {}, Wrap(s.error(), "creating domain secret request")};
  }
  req.headers = {{"Content-Type", "application/json"}, bearer()};
  req.body = std::move(body);
  auto resp = http_.Stream(dctx, req);
  // The request body is wiped as soon as Stream returns, whether or not the request succeeded.
  ZeroBytes(req.body);
  if (!resp) {
    cancel();
    return {DomainSecretNotAvailable, {}, Wrap(resp.error(), "fetching domain secret")};
  }
  if (resp->status == 200) {
    auto raw = ReadAll(*resp->body, kMaxReplyBody);
    resp->body->Close();
    cancel();
    if (!raw) return {DomainSecretFailed, {}, Wrap(raw.error(), "reading domain secret response")};
    auto doc = ParseJSON(*raw);
    ZeroBytes(*raw);
    if (!doc) return {DomainSecretFailed, {}, Wrap(doc.error(), "parsing domain secret response")};
    std::string status, secret;
    JsonReader rd(*doc, "domainSecretResponse");
    rd.String("status", status).String("secret", secret);
    // Wipe the parsed copy of the secret as well.
    if (doc->is_object()) {
      // The copy of the secret inside the parsed document is wiped as well as the raw text.
      if (auto it = doc->find("secret"); it != doc->end() && it->is_string()) ZeroBytes(it->get_ref<std::string&>());
    }
    if (!rd.ok()) {
      ZeroBytes(secret);
      return {DomainSecretFailed, {}, Wrap(rd.status().error(), "parsing domain secret response")};
    }
    // Only this branch hands the secret to the caller; every other path wipes it first.
    if (status == "ok" && !secret.empty()) return {DomainSecretIssued, std::move(secret), std::nullopt};
    ZeroBytes(secret);
    return out;
  }
  // Drain a little so a short error body does not cost the connection.
  char sink[1024];
  // Up to 1024 bytes are drained; a read error or end of stream stops early.
  size_t drained = 0;
  while (drained < sizeof sink) {
    auto n = resp->body->Read(sink + drained, sizeof sink - drained);
    if (!n || *n == 0) break;
    drained += *n;
  }
  resp->body->Close();
  cancel();
  if (resp->status == 404) return out;
  if (resp->status == 409) return {DomainSecretReplayDenied, {}, std::nullopt};
  return {DomainSecretFailed, {}, Error(fmt::format("domain secret fetch: unexpected HTTP {}", resp->status))};
}

Result<MetricsIngestResult> Client::PostMetrics(const Context& ctx, const OrderedJson& batch) {
  if (auto s = CheckEncodable(batch); !s) return Fail(Wrap(s.error(), "marshaling metrics batch"));
  std::string body = DumpCompact(batch);
  TQ_ASSIGN_OR_RETURN(Reply r, exchange(ctx, "POST", "/api/v1/agent/metrics", &body, true, {},
                                        {"creating metrics request", "sending metrics", "reading metrics response"}));
  // Rate limiting gets a fixed message without the body.
  if (r.status == 429) return Fail("metrics ingest rate-limited (HTTP 429)");
  if (r.status != 200) return Fail(fmt::format("metrics ingest failed: HTTP {}: {}", r.status, BodyText(r.body)));
  auto env = DecodeEnvelope(r.body);
  if (!env) return Fail(Wrap(env.error(), "parsing metrics response envelope"));
  if (!env->has_data) return Fail("parsing metrics response data: unexpected end of JSON input");
  auto res = DecodeMetricsIngestResult(env->data);
  if (!res) return Fail(Wrap(res.error(), "parsing metrics response data"));
  return std::move(*res);
}

Result<ReleaseDownload> Client::DownloadRelease(const Context& ctx, std::string_view release_id) {
  // The release id is path-escaped, so a slash in it cannot change the route.
  std::string base = "/api/v1/agent-releases/" + http::PathEscape(release_id);
  TQ_ASSIGN_OR_RETURN(
      Reply r, exchange(ctx, "GET", base + "/descriptor", nullptr, true, {},
                        {"creating descriptor request", "fetching release descriptor", "reading release descriptor"},
                        nullptr, kMaxDescriptorReply));
  if (r.status != 200) {
    return Fail(fmt::format("release descriptor fetch failed: HTTP {}: {}", r.status, BodyText(r.body)));
  }
  // The descriptor may come inside the envelope or bare.
  OrderedJson payload;
  bool have_payload = false;
  // An envelope with data is preferred. If the envelope fails to decode or has no data, the whole
  // body is parsed as the descriptor instead.
  if (auto env = DecodeEnvelope(r.body); env && env->has_data) {
    payload = std::move(env->data);
    have_payload = true;
  }
  if (!have_payload) {
    auto whole = ParseJSON(r.body);
    if (!whole) return Fail(Wrap(whole.error(), "parsing release descriptor"));
    payload = std::move(*whole);
  }
  if (!payload.is_object() && !payload.is_null()) {
    return Fail("parsing release descriptor: json: cannot unmarshal " + std::string(JsonKindName(payload)) +
                " into Go value of type broker.releaseDescriptorSidecar");
  }
  std::string descriptor_b64;
  ReleaseDownload out;
  JsonReader rd(payload, "releaseDescriptorSidecar");
  rd.String("descriptor_raw", descriptor_b64)
      .String("sig", out.Sig)
      .String("alg", out.Alg)
      .String("sha256", out.SHA256)
      .Int("size", out.Size);
  if (!rd.ok()) return Fail(Wrap(rd.status().error(), "parsing release descriptor"));
  // descriptor_raw is base64 of the descriptor's exact signed bytes, so it is decoded but never
  // re-encoded.
  auto raw = crypto::Base64Decode(descriptor_b64);
  if (!raw) return Fail(Wrap(raw.error(), "decoding descriptor_raw (base64)"));
  out.DescriptorRaw = std::move(*raw);
  // Emptiness is checked after decoding, so base64 that decodes to nothing is refused here.
  if (out.DescriptorRaw.empty() || out.Sig.empty()) {
    return Fail("release descriptor is incomplete (empty descriptor_raw or sig)");
  }

  http::Request req;
  req.url = base_url_ + base + "/download";
  if (auto s = ParseURL(req.url); !s) return Fail(Wrap(s.error(), "creating download request"));
  req.headers.push_back(bearer());
  // The binary may take far longer than an API call: the caller bounds it
  // (stall and size-scaled limits), not the 15 s request limit.
  auto resp = HTTPClient().Stream(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "fetching release binary"));
  if (resp->status != 200) {
    // Up to 4096 bytes of an error reply are read and then clipped for the message.
    auto head = ReadAll(*resp->body, 4096);
    resp->body->Close();
    return Fail(
        fmt::format("release binary fetch failed: HTTP {}: {}", resp->status, head ? ClipText(*head) : std::string()));
  }
  // The stream is handed over unread and unclosed; the caller reads the binary from it.
  out.Body = std::move(resp->body);
  return out;
}

}  // namespace tq::broker
