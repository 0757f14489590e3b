#include "tools/broker-sim/sim.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/broker/types.h"
#include "internal/crypto/crypto.h"

namespace tq::brokersim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kJson = "application/json";

// Request headers worth keeping in the request log.
constexpr const char* kLoggedHeaders[] = {"Authorization", "Content-Type", "Content-Length", "If-None-Match",
                                          "Via",           "Accept",       "User-Agent",     "Expect"};

// One enrollment token's overrides: an empty agent_id or update_instance_id makes Enroll number
// them, and used turns true on the first enrollment so a second attempt gets 401.
struct TokenSpec {
  std::string agent_id, vm_id, update_instance_id;
  bool used = false;
};

// A JWT signing key; public_key is the last 32 bytes of private_key as AddSigningKeyLocked slices
// it, and kid names it in token headers and in the JWKS.
struct SigningKey {
  std::string kid;
  std::string private_key;  // 64 bytes
  std::string public_key;   // 32 bytes
};

// A one-time secret reply keyed by SSO token; an empty secret is left out of the reply, and used
// makes a second fetch get 409.
struct DomainSecret {
  std::string secret, status = "ok";
  bool used = false;
};

// path is reopened on every download, while size was taken from the bytes read at publish time and
// becomes the download's Content-Length.
struct Release {
  std::string path;
  std::string descriptor_reply;  // the JSON body of the descriptor call
  int64_t size = 0;
};

// Only a PUT whose sig query equals signature is stored; a later valid PUT replaces data and
// content_type.
struct Upload {
  std::string signature;
  bool received = false;
  std::string data;
  std::string content_type;
};

// Agent uses the first fault in the list whose count is non-zero and that matches; delay_ms
// applies first, then status replaces handling or drop cuts a handled reply.
struct Fault {
  std::string method;  // empty: any
  std::string path;    // exact, or a prefix when it ends with '*'
  int status = 0;      // non-zero: reply with it instead of handling the request
  std::string body;
  std::map<std::string, std::string> headers;
  int64_t delay_ms = 0;
  bool drop = false;  // handle the request, then cut the reply after its headers
  int64_t count = 1;  // remaining uses; negative: forever
  bool Matches(const httplib::Request& req) const {
    if (!method.empty() && method != req.method) return false;
    if (path.ends_with('*')) return req.path.starts_with(std::string_view(path).substr(0, path.size() - 1));
    return path.empty() || path == req.path;
  }
};

// Wraps a payload as {"data": ...}; JWKS, secret and bare release replies go out without it.
OrderedJson Envelope(OrderedJson data) {
  OrderedJson o = OrderedJson::object();
  o["data"] = std::move(data);
  return o;
}

// Error replies carry a bare {"error": msg} object, never the envelope.
OrderedJson ErrorDoc(std::string_view msg) {
  OrderedJson o = OrderedJson::object();
  o["error"] = std::string(msg);
  return o;
}

void SendJSON(httplib::Response& res, int status, const OrderedJson& v) {
  res.status = status;
  res.set_content(DumpCompact(v), kJson);
}

std::string Hex(std::string_view bytes) { return crypto::HexEncode(bytes); }

// Yields 2n characters; if the random source fails, it returns 2n '0' characters instead of an
// error.
std::string RandomHex(size_t n) {
  auto r = crypto::RandomBytes(n);
  return r ? Hex(*r) : std::string(n * 2, '0');
}

// Reads a JSON object body for the admin API.
Result<OrderedJson> AdminBody(const httplib::Request& req) {
  // An empty body counts as an empty object, so bodiless GET and DELETE admin calls pass.
  if (req.body.empty()) return OrderedJson::object();
  TQ_ASSIGN_OR_RETURN(OrderedJson v, ParseJSON(req.body));
  // Arrays and scalars are rejected here, before routing, for every admin path.
  if (!v.is_object()) return Fail("admin request body must be a JSON object");
  return v;
}

// A missing member and a member of another JSON type both give def.
std::string Str(const OrderedJson& o, const char* key, std::string def = {}) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : def;
}

// As with Str, the string "3" is not a number here and yields def.
int64_t Int(const OrderedJson& o, const char* key, int64_t def = 0) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<int64_t>() : def;
}

bool Bool(const OrderedJson& o, const char* key, bool def = false) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : def;
}

}  // namespace

// Everything the simulator holds. Members from mu down are guarded by mu; running and stopping are
// atomics read without it.
struct BrokerSim::Impl {
  Options opts;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};

  // Signs release descriptors in Publish; it is set once in Start, from the seed file or from a
  // random seed.
  std::string release_key;  // 64-byte Ed25519 private key

  mutable std::mutex mu;
  // Notified under mu by LogRequestLocked and Stop; WaitRequests waits on it.
  std::condition_variable cv;  // a request was logged
  std::map<std::string, TokenSpec> enroll_tokens;
  // Each JWT handed out maps to its agent id for AuthLocked; issuedOrder lists the same JWTs
  // oldest first, so the oldest can be dropped past max_tokens.
  std::map<std::string, std::string> issued;  // jwt -> agent id
  std::deque<std::string> issuedOrder;        // oldest first, to bound `issued`
  int64_t next_agent = 1;
  int64_t next_jti = 1;
  // Members sent in every heartbeat reply; queue holds one-off parts merged over them, one part
  // per heartbeat.
  OrderedJson base = OrderedJson::object();
  std::deque<OrderedJson> queue;
  int64_t config_revision = 1;
  OrderedJson config_doc = OrderedJson::object();
  std::vector<SigningKey> keys;
  std::map<std::string, DomainSecret> secrets;
  std::map<std::string, Release> releases;
  std::map<std::string, Upload> uploads;
  std::vector<Fault> faults;
  int64_t clock_offset_s = 0;
  bool omit_date = false;
  bool auto_ack = true;
  // Entries as built by LogRequestLocked, trimmed from the front; next_seq keeps rising across
  // trims and clears.
  std::deque<OrderedJson> requests;  // the last max_logged_requests
  int64_t next_seq = 1;

  // ---- helpers (mu held where noted) ----

  Status AddSigningKeyLocked() {
    TQ_ASSIGN_OR_RETURN(std::string seed, crypto::RandomBytes(crypto::kEd25519SeedSize));
    TQ_ASSIGN_OR_RETURN(std::string priv, crypto::Ed25519KeyFromSeed(seed));
    // The seed is wiped once the 64-byte key is derived from it.
    crypto::Cleanse(seed);
    // The kid counts keys, so the first rotation adds sim-2-<random>; after drop_old shrinks the
    // list, numbers recur, and the random suffix keeps kids apart.
    SigningKey k{"sim-" + std::to_string(keys.size() + 1) + "-" + RandomHex(4), priv, priv.substr(32)};
    keys.push_back(std::move(k));
    return Ok();
  }

  std::string IssueJWTLocked(const std::string& agent_id, const std::string& aui) {
    // Signs with the newest key and names its kid in the header, so tokens issued after a rotation
    // carry the new kid.
    const SigningKey& k = keys.back();
    OrderedJson header = OrderedJson::object();
    header["alg"] = "EdDSA";
    header["kid"] = k.kid;
    header["typ"] = "JWT";
    // iat is now in whole seconds and exp one hour later; jti counts up across all tokens of this
    // run.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    OrderedJson claims = OrderedJson::object();
    claims["sub"] = agent_id;
    if (!aui.empty()) claims["aui"] = aui;
    claims["iat"] = now.count();
    claims["exp"] = now.count() + 3600;
    claims["jti"] = std::to_string(next_jti++);
    std::string signing_input =
        crypto::Base64URLEncode(DumpCompact(header)) + "." + crypto::Base64URLEncode(DumpCompact(claims));
    auto sig = crypto::Ed25519Sign(k.private_key, signing_input);
    // A signing failure leaves an empty signature segment rather than an error.
    std::string jwt = signing_input + "." + crypto::Base64URLEncode(sig ? *sig : std::string());
    // With max_tokens 2, the third token issued evicts the first, which then gets 401 unless
    // no_auth is set; 0 or less means 10000.
    issued[jwt] = agent_id;
    issuedOrder.push_back(jwt);
    const size_t cap = opts.max_tokens > 0 ? opts.max_tokens : 10000;
    while (issuedOrder.size() > cap) {
      issued.erase(issuedOrder.front());
      issuedOrder.pop_front();
    }
    return jwt;
  }

  // The agent id behind the request's bearer token, or nullopt.
  std::optional<std::string> AuthLocked(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
    // Only an exact "Bearer " prefix counts. An issued token keeps its own agent id even under
    // no_auth; any other token is accepted only with no_auth, as unknown-agent.
    if (auto it = issued.find(token); it != issued.end()) return it->second;
    if (opts.no_auth) return std::string("unknown-agent");
    return std::nullopt;
  }

  // The `aui` claim of one of our tokens.
  static std::string AuiOf(const std::string& jwt) {
    // Takes the payload between the first two dots without checking the signature; a token without
    // two dots or with an undecodable payload gives an empty aui.
    size_t a = jwt.find('.');
    size_t b = jwt.find('.', a + 1);
    if (a == std::string::npos || b == std::string::npos) return {};
    auto payload = crypto::Base64URLDecode(jwt.substr(a + 1, b - a - 1));
    if (!payload) return {};
    auto doc = ParseJSON(*payload);
    return doc && doc->is_object() ? Str(*doc, "aui") : std::string();
  }

  // Runs with mu held for every agent-facing request before faults or routing, so faulted and
  // rejected requests are logged too.
  void LogRequestLocked(const httplib::Request& req) {
    OrderedJson e = OrderedJson::object();
    e["seq"] = next_seq++;
    e["time"] = FormatRFC3339Nano(std::chrono::system_clock::now());
    e["method"] = req.method;
    e["path"] = req.path;
    e["target"] = req.target;
    OrderedJson h = OrderedJson::object();
    for (const char* name : kLoggedHeaders) {
      if (req.has_header(name)) h[name] = req.get_header_value(name);
    }
    e["headers"] = std::move(h);
    // PUT bodies are uploads of up to the 1 GiB payload limit, so only their size and SHA-256 are
    // kept; other bodies are kept verbatim, plus their parsed form when they are JSON.
    if (req.method == "PUT") {
      e["body_size"] = req.body.size();
      e["body_sha256"] = Hex(crypto::Sha256(req.body));
    } else {
      e["body"] = req.body;
      if (!req.body.empty()) {
        if (auto j = ParseJSON(req.body)) e["json"] = std::move(*j);
      }
    }
    requests.push_back(std::move(e));
    // A cap of 0 or less means 10000 entries; the notify wakes WaitRequests so it can recount.
    const size_t cap = opts.max_logged_requests > 0 ? opts.max_logged_requests : 10000;
    while (requests.size() > cap) requests.pop_front();
    cv.notify_all();
  }

  // Copies the clock settings under mu and formats outside it; offset_seconds 3600 sends a Date an
  // hour ahead, and omit_date sends none.
  void SetDate(httplib::Response& res) {
    bool omit;
    int64_t offset;
    {
      std::lock_guard lock(mu);
      omit = omit_date;
      offset = clock_offset_s;
    }
    if (!omit) res.set_header("Date", FormatHTTPDate(std::chrono::system_clock::now() + std::chrono::seconds(offset)));
  }

  // Sleeps up to `d`, ending early when the server stops.
  void Delay(std::chrono::milliseconds d) {
    auto until = Clock::now() + d;
    // Sleeps in slices of at most 10 ms, so a Stop ends a long fault delay within about that time.
    while (!stopping && Clock::now() < until)
      std::this_thread::sleep_for(std::min<Clock::duration>(10ms, until - Clock::now()));
  }

  // ---- agent-facing endpoints ----

  void Agent(const httplib::Request& req, httplib::Response& res) {
    // Logging, fault choice and count bookkeeping share one locked block, so two concurrent
    // requests cannot both take the last use of a fault.
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mu);
      LogRequestLocked(req);
      for (Fault& f : faults) {
        // Negative counts are never decremented and so match forever; a count of 2 serves two
        // requests, and the fault is then erased below.
        if (f.count != 0 && f.Matches(req)) {
          if (f.count > 0) --f.count;
          fault = f;
          break;
        }
      }
      std::erase_if(faults, [](const Fault& f) { return f.count == 0; });
    }
    // The delay runs without mu, so other requests proceed meanwhile; a fault with only delay_ms
    // then handles the request normally.
    if (fault && fault->delay_ms > 0) Delay(std::chrono::milliseconds(fault->delay_ms));
    // A status fault replaces handling entirely, and a Content-Type among its own headers wins
    // over the JSON default.
    if (fault && fault->status != 0) {
      res.status = fault->status;
      for (const auto& [k, v] : fault->headers) res.set_header(k, v);
      res.set_content(fault->body, fault->headers.count("Content-Type") ? fault->headers.at("Content-Type") : kJson);
      SetDate(res);
      return;
    }
    Route(req, res);
    SetDate(res);
    if (fault && fault->drop) {
      // The request took effect; its reply is lost after the headers.
      size_t len = std::max<size_t>(res.body.size(), 1);
      res.body.clear();
      res.set_content_provider(len, kJson, [](size_t, size_t, httplib::DataSink&) { return false; });
    }
  }

  // Methods and paths match exactly. For /api/v1/agent-releases/rel-1.2.3/download, cutting the 9
  // characters of "/download" leaves the id rel-1.2.3.
  void Route(const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    if (req.method == "POST" && p == "/api/v1/agent/enroll") return Enroll(req, res);
    if (req.method == "POST" && p == "/api/v1/agent/heartbeat") return Heartbeat(req, res);
    if (req.method == "GET" && p == "/api/v1/agent/config") return Config(req, res);
    if (req.method == "GET" && p == "/api/v1/sso/jwks") return Jwks(res);
    if (req.method == "POST" && p == "/api/v1/agent/sso/secret") return Secret(req, res);
    if (req.method == "POST" && p == "/api/v1/agent/metrics") return Metrics(req, res);
    constexpr std::string_view kReleases = "/api/v1/agent-releases/";
    if (req.method == "GET" && p.starts_with(kReleases)) {
      std::string rest = p.substr(kReleases.size());
      if (rest.ends_with("/descriptor")) return Descriptor(req, res, rest.substr(0, rest.size() - 11));
      if (rest.ends_with("/download")) return Download(req, res, rest.substr(0, rest.size() - 9));
    }
    if (req.method == "PUT" && p.starts_with("/upload/")) return Put(req, res, p.substr(8));
    // Anything else, including a release path with another suffix, gets a JSON 404.
    SendJSON(res, 404, ErrorDoc("not found"));
  }

  // Decodes before taking mu, then marks the token used under it, so a token enrolls at most once.
  void Enroll(const httplib::Request& req, httplib::Response& res) {
    auto doc = ParseJSON(req.body);
    if (!doc) return SendJSON(res, 400, ErrorDoc("invalid JSON: " + doc.error().message()));
    auto er = broker::DecodeEnrollRequest(*doc);
    if (!er) return SendJSON(res, 400, ErrorDoc(er.error().message()));
    std::lock_guard lock(mu);
    auto it = enroll_tokens.find(er->token);
    if (er->token.empty() || it == enroll_tokens.end()) return SendJSON(res, 401, ErrorDoc("invalid enrollment token"));
    if (it->second.used) return SendJSON(res, 401, ErrorDoc("enrollment token already used"));
    it->second.used = true;
    int64_t n = next_agent++;
    broker::EnrollResponse out;
    // Each enrollment takes the next number for default ids, so the first gives agent-1 and ui-1;
    // the token's own ids override them, and the request's vm_id wins over the token's.
    out.agent_id = it->second.agent_id.empty() ? fmt::format("agent-{}", n) : it->second.agent_id;
    out.update_instance_id =
        it->second.update_instance_id.empty() ? fmt::format("ui-{}", n) : it->second.update_instance_id;
    out.vm_id = !er->vm_id.empty() ? er->vm_id : it->second.vm_id;
    // The update instance id goes into the JWT as its aui claim.
    out.jwt = IssueJWTLocked(out.agent_id, out.update_instance_id);
    out.config = config_doc;
    SendJSON(res, 200, Envelope(broker::ToJSON(out)));
  }

  // Holds mu for the whole reply, so each queued part goes to exactly one heartbeat.
  void Heartbeat(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auto agent = AuthLocked(req);
    if (!agent) return SendJSON(res, 401, ErrorDoc("invalid or missing bearer token"));
    auto doc = ParseJSON(req.body);
    if (!doc) return SendJSON(res, 400, ErrorDoc("invalid JSON: " + doc.error().message()));
    auto hb = broker::DecodeHeartbeatRequest(*doc);
    if (!hb) return SendJSON(res, 400, ErrorDoc(hb.error().message()));

    // config_revision and kid come from live state only when base does not pin them, so a test can
    // send a stale or wrong value.
    OrderedJson reply = base;
    if (!reply.contains("config_revision")) reply["config_revision"] = config_revision;
    if (!reply.contains("kid")) reply["kid"] = keys.back().kid;
    // The oldest queued part overrides base members one by one and is consumed.
    if (!queue.empty()) {
      for (auto it = queue.front().begin(); it != queue.front().end(); ++it) reply[it.key()] = it.value();
      queue.pop_front();
    }
    // refresh_jwt, from base or a queued part, issues a fresh token for the same agent with the
    // presented token's aui; it is stripped before sending, and left in base it refreshes on every
    // heartbeat.
    if (Bool(reply, "refresh_jwt")) {
      std::string auth = req.get_header_value("Authorization");
      reply["jwt"] = IssueJWTLocked(*agent, AuiOf(auth.size() > 7 ? auth.substr(7) : std::string()));
    }
    reply.erase("refresh_jwt");
    // Acknowledges an ended session report by its id unless the scripted reply already carries an
    // ack.
    if (auto_ack && hb->session && hb->session->ended && !hb->session->report_id.empty() &&
        !reply.contains("session_report_ack")) {
      reply["session_report_ack"] = hb->session->report_id;
    }
    // Well-formed parts go out in the record's member order; anything else
    // (a test asking for a malformed reply) goes out as queued.
    auto decoded = broker::DecodeHeartbeatResponse(reply);
    SendJSON(res, 200, Envelope(decoded ? broker::ToJSON(*decoded) : reply));
  }

  // With revision 3, an If-None-Match of "rev-3" including the quotes gives a bodiless 304; any
  // other value gets 200 and X-Config-Revision 3.
  void Config(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (!AuthLocked(req)) return SendJSON(res, 401, ErrorDoc("invalid or missing bearer token"));
    if (req.get_header_value("If-None-Match") == fmt::format("\"rev-{}\"", config_revision)) {
      res.status = 304;
      return;
    }
    res.set_header("X-Config-Revision", std::to_string(config_revision));
    SendJSON(res, 200, Envelope(config_doc));
  }

  // Served without auth and without the envelope; each key is an OKP Ed25519 JWK whose x is the
  // base64url public key.
  void Jwks(httplib::Response& res) {
    std::lock_guard lock(mu);
    // Newest first: agents take keys[0] as the current key id.
    OrderedJson list = OrderedJson::array();
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      const SigningKey& k = *it;
      OrderedJson jwk = OrderedJson::object();
      jwk["kty"] = "OKP";
      jwk["crv"] = "Ed25519";
      jwk["kid"] = k.kid;
      jwk["alg"] = "EdDSA";
      jwk["use"] = "sig";
      jwk["x"] = crypto::Base64URLEncode(k.public_key);
      list.push_back(std::move(jwk));
    }
    OrderedJson doc = OrderedJson::object();
    doc["keys"] = std::move(list);
    SendJSON(res, 200, doc);
  }

  void Secret(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (!AuthLocked(req)) return SendJSON(res, 401, ErrorDoc("invalid or missing bearer token"));
    auto doc = ParseJSON(req.body);
    // A malformed body or a missing sso_token looks up the empty token, which AdminDomainSecret
    // never registers, so it gets 404.
    std::string token = doc && doc->is_object() ? Str(*doc, "sso_token") : std::string();
    auto it = secrets.find(token);
    if (it == secrets.end()) return SendJSON(res, 404, ErrorDoc("no secret for this token"));
    if (it->second.used) return SendJSON(res, 409, ErrorDoc("sso token already used"));
    it->second.used = true;
    OrderedJson out = OrderedJson::object();
    out["status"] = it->second.status;
    if (!it->second.secret.empty()) out["secret"] = it->second.secret;
    SendJSON(res, 200, out);
  }

  // Only auth needs mu. Each sessions entry and a vm_aggregate object count as accepted, so 3
  // sessions plus an aggregate give accepted 4 and sessions_touched 3.
  void Metrics(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      if (!AuthLocked(req)) return SendJSON(res, 401, ErrorDoc("invalid or missing bearer token"));
    }
    auto doc = ParseJSON(req.body);
    if (!doc || !doc->is_object()) return SendJSON(res, 400, ErrorDoc("metrics batch must be a JSON object"));
    broker::MetricsIngestResult out;
    if (auto it = doc->find("sessions"); it != doc->end() && it->is_array()) {
      out.accepted = static_cast<int64_t>(it->size());
      out.sessions_touched = out.accepted;
    }
    if (auto it = doc->find("vm_aggregate"); it != doc->end() && it->is_object()) ++out.accepted;
    SendJSON(res, 200, Envelope(broker::ToJSON(out)));
  }

  // Returns the reply Publish prepared, enveloped or bare, byte for byte.
  void Descriptor(const httplib::Request& req, httplib::Response& res, const std::string& id) {
    std::lock_guard lock(mu);
    if (!AuthLocked(req)) return SendJSON(res, 401, ErrorDoc("invalid or missing bearer token"));
    auto it = releases.find(id);
    if (it == releases.end()) return SendJSON(res, 404, ErrorDoc("unknown release"));
    res.set_content(it->second.descriptor_reply, kJson);
  }

  void Download(const httplib::Request& req, httplib::Response& res, const std::string& id) {
    // Copies the release under mu and streams it outside, so a slow download does not hold up
    // other handlers.
    Release rel;
    {
      std::lock_guard lock(mu);
      if (!AuthLocked(req)) return SendJSON(res, 401, ErrorDoc("invalid or missing bearer token"));
      auto it = releases.find(id);
      if (it == releases.end()) return SendJSON(res, 404, ErrorDoc("unknown release"));
      rel = it->second;
    }
    // The stream is shared with the provider, which httplib calls after this function returns.
    auto file = std::make_shared<std::ifstream>(rel.path, std::ios::binary);
    if (!*file) return SendJSON(res, 500, ErrorDoc("release file unreadable"));
    // Content-Length is the size recorded at publish. If the file is shorter now, a read yields 0
    // bytes and the provider's false ends the reply early.
    res.set_content_provider(static_cast<size_t>(rel.size), "application/octet-stream",
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Each call sends at most 64 KiB, from the offset httplib asks for.
                               std::string chunk(std::min<size_t>(length, 64 * 1024), '\0');
                               file->seekg(static_cast<std::streamoff>(offset));
                               file->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                               auto n = static_cast<size_t>(file->gcount());
                               return n > 0 && sink.write(chunk.data(), n);
                             });
  }

  void Put(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    std::lock_guard lock(mu);
    auto it = uploads.find(name);
    // An unknown name and a wrong sig both get 403 with an XML access-denied body and store
    // nothing.
    if (it == uploads.end() || req.get_param_value("sig") != it->second.signature) {
      res.status = 403;
      res.set_content("<Error><Code>AccessDenied</Code></Error>", "application/xml");
      return;
    }
    it->second.received = true;
    it->second.data = req.body;
    it->second.content_type = req.get_header_value("Content-Type");
    res.status = 200;
  }

  // ---- admin API ----

  using Req = httplib::Request;
  using Res = httplib::Response;
  using AdminHandler = void (Impl::*)(const Req&, Res&, const OrderedJson& body);
  // Admin holds mu around a locked route's handler; the two unlocked routes take mu themselves or
  // need none.
  struct AdminRoute {
    std::string_view method;  // empty: any method
    std::string_view path;
    bool prefix;  // path is a prefix of the request path
    bool locked;  // runs under mu
    AdminHandler handle;
  };

  // First match wins.
  static std::span<const AdminRoute> AdminRoutes() {
    // AdminWaitRequests is unlocked because it waits on cv under its own lock on mu, and
    // AdminShutdown only sets an atomic. Routes with an empty method take any method, and their
    // handlers branch on it.
    static constexpr AdminRoute kRoutes[] = {
        {"GET", "/admin/requests/wait", false, false, &Impl::AdminWaitRequests},
        {"POST", "/admin/shutdown", false, false, &Impl::AdminShutdown},
        {"GET", "/admin/requests", false, true, &Impl::AdminListRequests},
        {"DELETE", "/admin/requests", false, true, &Impl::AdminClearRequests},
        {"POST", "/admin/enrollment-tokens", false, true, &Impl::AdminEnrollmentToken},
        {"POST", "/admin/tokens", false, true, &Impl::AdminIssueToken},
        {"", "/admin/heartbeat/base", false, true, &Impl::AdminHeartbeatBase},
        {"", "/admin/heartbeat/queue", false, true, &Impl::AdminHeartbeatQueue},
        {"PUT", "/admin/config", false, true, &Impl::AdminConfig},
        {"POST", "/admin/jwks/rotate", false, true, &Impl::AdminRotateJWKS},
        {"POST", "/admin/domain-secrets", false, true, &Impl::AdminDomainSecret},
        {"POST", "/admin/releases", false, true, &Impl::AdminPublish},
        {"POST", "/admin/presign", false, true, &Impl::AdminPresign},
        {"GET", "/admin/uploads", false, true, &Impl::AdminListUploads},
        {"GET", "/admin/uploads/", true, true, &Impl::AdminGetUpload},
        {"", "/admin/faults", false, true, &Impl::AdminFaults},
        {"PUT", "/admin/clock", false, true, &Impl::AdminClock},
        {"PUT", "/admin/settings", false, true, &Impl::AdminSettings},
        {"GET", "/admin/state", false, true, &Impl::AdminState},
    };
    return kRoutes;
  }

  void Admin(const Req& req, Res& res) {
    auto body = AdminBody(req);
    // The body is parsed before routing, so a non-object body is a 400 even on an unknown path.
    if (!body) return SendJSON(res, 400, ErrorDoc(body.error().message()));
    const std::string& p = req.path;
    const std::string& m = req.method;
    for (const AdminRoute& r : AdminRoutes()) {
      if (!r.method.empty() && r.method != m) continue;
      if (r.prefix ? !p.starts_with(r.path) : p != r.path) continue;
      if (!r.locked) return (this->*r.handle)(req, res, *body);
      std::lock_guard lock(mu);
      return (this->*r.handle)(req, res, *body);
    }
    std::lock_guard lock(mu);
    SendJSON(res, 404, ErrorDoc("unknown admin call " + m + " " + p));
  }

  static OrderedJson OkDoc() {
    OrderedJson ok = OrderedJson::object();
    ok["ok"] = true;
    return ok;
  }

  void AdminWaitRequests(const Req& req, Res& res, const OrderedJson&) { WaitRequests(req, res); }

  void AdminShutdown(const Req&, Res& res, const OrderedJson&) {
    // The owner (main) sees Running() turn false and stops the server.
    SendJSON(res, 200, OkDoc());
    stopping = true;
  }

  void AdminListRequests(const Req& req, Res& res, const OrderedJson&) {
    // since is exclusive and defaults to 0, so every kept entry is listed. path must match the
    // logged path exactly, which excludes the query string; non-numeric since parses as 0.
    int64_t since = req.has_param("since") ? std::atoll(req.get_param_value("since").c_str()) : 0;
    std::string path = req.get_param_value("path");
    OrderedJson list = OrderedJson::array();
    for (const OrderedJson& e : requests) {
      if (e["seq"].get<int64_t>() > since && (path.empty() || e["path"] == path)) list.push_back(e);
    }
    OrderedJson out = OrderedJson::object();
    out["requests"] = std::move(list);
    SendJSON(res, 200, out);
  }

  void AdminClearRequests(const Req&, Res& res, const OrderedJson&) {
    // next_seq is not reset, so later entries keep numbering after the cleared ones.
    requests.clear();
    SendJSON(res, 200, OkDoc());
  }

  void AdminEnrollmentToken(const Req&, Res& res, const OrderedJson& body) {
    // Without a token a random enroll-<hex> is made; posting an existing token replaces its spec
    // and makes it usable again.
    std::string token = Str(body, "token", "enroll-" + RandomHex(8));
    enroll_tokens[token] = TokenSpec{Str(body, "agent_id"), Str(body, "vm_id"), Str(body, "update_instance_id")};
    OrderedJson out = OrderedJson::object();
    out["token"] = token;
    SendJSON(res, 200, out);
  }

  void AdminIssueToken(const Req&, Res& res, const OrderedJson& body) {
    OrderedJson out = OrderedJson::object();
    // Defaults to agent id agent-admin and no aui; the JWT is remembered like an enrolled one.
    out["jwt"] = IssueJWTLocked(Str(body, "agent_id", "agent-admin"), Str(body, "aui"));
    SendJSON(res, 200, out);
  }

  // PUT replaces the heartbeat reply's base, PATCH merges into it.
  void AdminHeartbeatBase(const Req& req, Res& res, const OrderedJson& body) {
    // Any other method leaves base alone and returns it.
    if (req.method == "PUT")
      base = body;
    else if (req.method == "PATCH")
      for (auto it = body.begin(); it != body.end(); ++it) base[it.key()] = it.value();
    SendJSON(res, 200, base);
  }

  // POST queues a one-off heartbeat reply, DELETE drops them all.
  void AdminHeartbeatQueue(const Req& req, Res& res, const OrderedJson& body) {
    // Any other method only reports the queue length.
    if (req.method == "POST")
      queue.push_back(body);
    else if (req.method == "DELETE")
      queue.clear();
    OrderedJson out = OrderedJson::object();
    out["queued"] = queue.size();
    SendJSON(res, 200, out);
  }

  void AdminConfig(const Req&, Res& res, const OrderedJson& body) {
    // revision defaults to the current one plus one, so 1 becomes 2 and an agent's cached "rev-1"
    // no longer gets 304; a non-object document leaves the old one.
    config_revision = Int(body, "revision", config_revision + 1);
    if (auto it = body.find("document"); it != body.end() && it->is_object()) config_doc = *it;
    OrderedJson out = OrderedJson::object();
    out["revision"] = config_revision;
    SendJSON(res, 200, out);
  }

  void AdminRotateJWKS(const Req&, Res& res, const OrderedJson& body) {
    if (auto s = AddSigningKeyLocked(); !s) return SendJSON(res, 500, ErrorDoc(s.error().message()));
    // The new key is keys.back(), so new JWTs and the default heartbeat kid use it; drop_old
    // leaves only it in the JWKS.
    if (Bool(body, "drop_old") && keys.size() > 1) keys.erase(keys.begin(), keys.end() - 1);
    OrderedJson out = OrderedJson::object();
    out["kid"] = keys.back().kid;
    SendJSON(res, 200, out);
  }

  void AdminDomainSecret(const Req&, Res& res, const OrderedJson& body) {
    std::string token = Str(body, "sso_token");
    if (token.empty()) return SendJSON(res, 400, ErrorDoc("sso_token is required"));
    // Re-registering a token replaces its secret and status and makes it usable again.
    secrets[token] = DomainSecret{Str(body, "secret"), Str(body, "status", "ok"), false};
    SendJSON(res, 200, OkDoc());
  }

  void AdminPublish(const Req&, Res& res, const OrderedJson& body) { Publish(body, res); }

  void AdminPresign(const Req&, Res& res, const OrderedJson& body) {
    std::string name = Str(body, "name", "upload-" + RandomHex(4));
    // Each presign makes a fresh 32-hex-character signature; reusing a name replaces the target
    // and drops any received data.
    std::string sig = RandomHex(16);
    uploads[name] = Upload{sig};
    OrderedJson out = OrderedJson::object();
    out["url"] = BaseURLOf() + "/upload/" + name + "?sig=" + sig;
    SendJSON(res, 200, out);
  }

  void AdminListUploads(const Req&, Res& res, const OrderedJson&) {
    OrderedJson list = OrderedJson::array();
    for (const auto& [name, u] : uploads) {
      OrderedJson e = OrderedJson::object();
      e["name"] = name;
      e["received"] = u.received;
      e["size"] = u.data.size();
      e["sha256"] = Hex(crypto::Sha256(u.data));
      e["content_type"] = u.content_type;
      list.push_back(std::move(e));
    }
    OrderedJson out = OrderedJson::object();
    out["uploads"] = std::move(list);
    SendJSON(res, 200, out);
  }

  void AdminGetUpload(const Req& req, Res& res, const OrderedJson&) {
    // The name is what follows "/admin/uploads/" (15 characters); a target not yet PUT gets 404.
    auto it = uploads.find(req.path.substr(15));
    if (it == uploads.end() || !it->second.received) return SendJSON(res, 404, ErrorDoc("no such upload"));
    res.set_content(it->second.data, "application/octet-stream");
  }

  // DELETE clears the faults, POST adds one; any method reports the count.
  void AdminFaults(const Req& req, Res& res, const OrderedJson& body) {
    if (req.method == "DELETE") faults.clear();
    if (req.method == "POST") {
      Fault f;
      f.method = Str(body, "method");
      f.path = Str(body, "path");
      f.status = static_cast<int>(Int(body, "status"));
      f.body = Str(body, "body");
      f.delay_ms = Int(body, "delay_ms");
      f.drop = Bool(body, "drop");
      // New faults are appended, so an earlier fault that matches the same request goes first;
      // count defaults to 1, and a negative count lasts until DELETE.
      f.count = Int(body, "count", 1);
      if (auto it = body.find("headers"); it != body.end() && it->is_object()) {
        for (auto h = it->begin(); h != it->end(); ++h) {
          if (h->is_string()) f.headers[h.key()] = h->get<std::string>();
        }
      }
      faults.push_back(std::move(f));
    }
    OrderedJson out = OrderedJson::object();
    out["faults"] = faults.size();
    SendJSON(res, 200, out);
  }

  void AdminClock(const Req&, Res& res, const OrderedJson& body) {
    // Both settings reset when absent: a call without omit_date turns the Date header back on, and
    // one without offset_seconds returns the offset to 0.
    clock_offset_s = Int(body, "offset_seconds");
    omit_date = Bool(body, "omit_date");
    SendJSON(res, 200, OkDoc());
  }

  void AdminSettings(const Req&, Res& res, const OrderedJson& body) {
    // Here an absent member leaves the setting unchanged.
    auto_ack = Bool(body, "auto_ack_session_reports", auto_ack);
    SendJSON(res, 200, OkDoc());
  }

  void AdminState(const Req&, Res& res, const OrderedJson&) {
    OrderedJson out = OrderedJson::object();
    out["base_url"] = BaseURLOf();
    out["config_revision"] = config_revision;
    out["queued_replies"] = queue.size();
    out["faults"] = faults.size();
    out["requests"] = requests.size();
    out["kid"] = keys.back().kid;
    OrderedJson rel = OrderedJson::array();
    // Release ids come out in sorted order, since releases is a map.
    for (const auto& [id, r] : releases) rel.push_back(id);
    out["releases"] = std::move(rel);
    SendJSON(res, 200, out);
  }

  void WaitRequests(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.get_param_value("path");
    // Defaults are count 1, since 0 and 5000 ms; non-numeric values parse as 0.
    size_t count = req.has_param("count") ? std::strtoull(req.get_param_value("count").c_str(), nullptr, 10) : 1;
    int64_t since = req.has_param("since") ? std::atoll(req.get_param_value("since").c_str()) : 0;
    auto timeout = std::chrono::milliseconds(
        req.has_param("timeout_ms") ? std::atoll(req.get_param_value("timeout_ms").c_str()) : 5000);
    auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mu);
    OrderedJson list = OrderedJson::array();
    // Rebuilds the match list from scratch on each pass, since entries may have been trimmed or
    // cleared meanwhile.
    auto collect = [&] {
      list = OrderedJson::array();
      for (const OrderedJson& e : requests) {
        if (e["seq"].get<int64_t>() > since && (path.empty() || e["path"] == path)) list.push_back(e);
      }
      return list.size() >= count || stopping;
    };
    // Waits in slices of at most 100 ms, so the deadline or a stop is noticed even when no request
    // is logged.
    while (!collect() && Clock::now() < deadline)
      cv.wait_for(lock, std::min<Clock::duration>(100ms, deadline - Clock::now()));
    OrderedJson out = OrderedJson::object();
    out["requests"] = list;
    // Returns whatever matched either way. count=2 with one match at the deadline gives 408 and
    // that one entry, and a stop that ends the wait early still gives 408 when short.
    SendJSON(res, list.size() >= count ? 200 : 408, out);
  }

  void Publish(const OrderedJson& body, httplib::Response& res) {
    std::string file = Str(body, "file");
    // The file is read now only for its SHA-256 and size; Download reopens the path later.
    auto data = ReadFile(file);
    if (!data) return SendJSON(res, 400, ErrorDoc("reading release file: " + data.error().message()));
    std::string version = Str(body, "version");
    if (version.empty()) return SendJSON(res, 400, ErrorDoc("version is required"));
    // release_id defaults to rel-<version>, such as rel-1.2.3; publishing the same id again
    // replaces that release.
    std::string id = Str(body, "release_id", "rel-" + version);
    std::string sha = Hex(crypto::Sha256(*data));
    auto size = static_cast<int64_t>(data->size());
    std::string alg = Str(body, "alg", "ed25519");

    OrderedJson d = OrderedJson::object();
    d["release_id"] = id;
    d["product"] = Str(body, "product", "tq-agent");
    d["version"] = version;
    d["min_version"] = Str(body, "min_version", "0.0.0");
    d["os"] = Str(body, "os", "linux");
    d["arch"] = Str(body, "arch", "amd64");
    d["channel"] = Str(body, "channel", "stable");
    d["sha256"] = sha;
    d["size"] = size;
    d["sig_alg"] = "ed25519";
    d["released_at"] = FormatRFC3339(std::chrono::system_clock::now());
    // Tests tamper with the signed document through overrides.
    if (auto it = body.find("descriptor_overrides"); it != body.end() && it->is_object()) {
      for (auto o = it->begin(); o != it->end(); ++o) {
        // A null override removes the member, and any other value replaces or adds it; the
        // signature below covers the result.
        if (o->is_null())
          d.erase(o.key());
        else
          d[o.key()] = o.value();
      }
    }
    std::string raw = DumpCompact(d);
    auto sig = crypto::Ed25519Sign(release_key, raw);
    if (!sig) return SendJSON(res, 500, ErrorDoc(sig.error().message()));

    OrderedJson sidecar = OrderedJson::object();
    sidecar["descriptor_raw"] = crypto::Base64Encode(raw);
    // A sig in the body replaces the real signature, while alg only labels the sidecar and the
    // offer. The signed document keeps sig_alg ed25519 unless overridden.
    sidecar["sig"] = Str(body, "sig", crypto::Base64Encode(*sig));
    sidecar["alg"] = alg;
    sidecar["sha256"] = sha;
    sidecar["size"] = size;
    // bare stores the sidecar without the data envelope.
    releases[id] = Release{file, DumpCompact(Bool(body, "bare") ? sidecar : Envelope(sidecar)), size};

    broker::AvailableUpdate offer;
    offer.update_instance_id = Str(body, "update_instance_id");
    offer.request_id = Str(body, "request_id", "req-" + RandomHex(4));
    offer.release_id = id;
    offer.version = version;
    offer.min_version = Str(body, "min_version", "0.0.0");
    offer.product = Str(body, "product", "tq-agent");
    offer.os = Str(body, "os", "linux");
    offer.arch = Str(body, "arch", "amd64");
    offer.size = size;
    offer.sha256 = sha;
    offer.sig_alg = alg;
    offer.channel = Str(body, "channel", "stable");
    offer.released_at = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    offer.notes = Str(body, "notes");
    OrderedJson offer_json = broker::ToJSON(offer);
    // With offer, every later heartbeat carries the update until base is replaced; the offer is
    // returned below either way.
    if (Bool(body, "offer")) base["available_update"] = offer_json;

    OrderedJson out = OrderedJson::object();
    out["release_id"] = id;
    out["sha256"] = sha;
    out["size"] = size;
    out["available_update"] = std::move(offer_json);
    SendJSON(res, 200, out);
  }

  std::string BaseURLOf() const {
    // Uses https only when both cert and key are set, the same test Start uses to pick SSLServer;
    // port is 0 before Start.
    bool tls = !opts.tls_cert.empty() && !opts.tls_key.empty();
    return fmt::format("{}://{}:{}", tls ? "https" : "http", opts.host, port);
  }
};

// Only stores the options; nothing listens until Start.
BrokerSim::BrokerSim(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

// Destruction stops the server and joins the listener thread.
BrokerSim::~BrokerSim() { Stop(); }

Result<int> BrokerSim::Start() {
  Impl& s = *impl_;
  if (!s.opts.release_seed_path.empty()) {
    // Trailing newlines, carriage returns and spaces are trimmed, so a seed file ending in a
    // newline decodes.
    TQ_ASSIGN_OR_RETURN(std::string text, ReadFile(s.opts.release_seed_path));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    auto seed = crypto::Base64Decode(text);
    if (!seed) return Fail(Wrap(seed.error(), "decoding release seed " + s.opts.release_seed_path));
    auto key = crypto::Ed25519KeyFromSeed(*seed);
    crypto::Cleanse(*seed);
    if (!key) return Fail(Wrap(key.error(), "release seed " + s.opts.release_seed_path));
    s.release_key = std::move(*key);
  } else {
    // Without a seed file the key is random, so descriptors published in this run verify only
    // against this run's public key.
    TQ_ASSIGN_OR_RETURN(std::string seed, crypto::RandomBytes(crypto::kEd25519SeedSize));
    TQ_ASSIGN_OR_RETURN(s.release_key, crypto::Ed25519KeyFromSeed(seed));
  }
  {
    std::lock_guard lock(s.mu);
    // The first signing key exists before the server does, and rotation never leaves fewer than
    // one, so keys.back() always has a key.
    TQ_TRY(s.AddSigningKeyLocked());
    // Command-line tokens get an empty spec, so their enrollments use numbered default ids.
    for (const std::string& t : s.opts.enroll_tokens) s.enroll_tokens[t] = TokenSpec{};
  }
  if (!s.opts.tls_cert.empty() && !s.opts.tls_key.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(s.opts.tls_cert.c_str(), s.opts.tls_key.c_str());
    if (!tls->is_valid()) return Fail("loading TLS certificate " + s.opts.tls_cert + " and key " + s.opts.tls_key);
    s.server = std::move(tls);
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  httplib::Server& srv = *s.server;
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_max_count(1000000);
  // Idle kept-alive connections hold a worker until this passes, which also
  // bounds how long Stop waits for them.
  srv.set_keep_alive_timeout(s.opts.keep_alive_timeout_s);
  // Accepts request bodies up to 1 GiB, so large uploads fit.
  srv.set_payload_max_length(1ull << 30);
  // Paths starting with /admin/ go to the admin table; everything else goes through Agent with its
  // log and faults.
  auto dispatch = [&s](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/admin/"))
      s.Admin(req, res);
    else
      s.Agent(req, res);
  };
  srv.Get(".*", dispatch).Post(".*", dispatch).Put(".*", dispatch).Patch(".*", dispatch).Delete(".*", dispatch);
  // A throwing handler becomes a JSON 500 with the exception's message, or "internal error" for a
  // non-std exception.
  srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    SendJSON(res, 500, ErrorDoc(what));
  });
  // Port 0 binds any free port and returns it. A fixed port yields itself, or -1 when binding
  // fails, and the check below catches both kinds of failure.
  s.port = s.opts.port == 0 ? srv.bind_to_any_port(s.opts.host)
                            : (srv.bind_to_port(s.opts.host, s.opts.port) ? s.opts.port : -1);
  if (s.port <= 0) return Fail(fmt::format("listening on {}:{} failed", s.opts.host, s.opts.port));
  s.running = true;
  // running turns false when the accept loop returns for any reason, which Running() and the
  // owner's loop observe.
  s.thread = std::thread([&s] {
    s.server->listen_after_bind();
    s.running = false;
  });
  // A Stop() before the accept loop runs would be lost and the join hang.
  while (s.running && !s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s.port;
}

void BrokerSim::Stop() {
  Impl& s = *impl_;
  // Set first, so Delay and WaitRequests return instead of holding workers.
  s.stopping = true;
  {
    // Notifying under mu means a waiter either sees stopping in its next check or is already
    // waiting and is woken.
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  }
  if (s.server) s.server->stop();
  // A second call finds the thread already joined and skips the join.
  if (s.thread.joinable()) s.thread.join();
}

// False once the accept loop has ended or a shutdown was requested.
bool BrokerSim::Running() const { return impl_->running && !impl_->stopping; }

std::string BrokerSim::BaseURL() const { return impl_->BaseURLOf(); }

}  // namespace tq::brokersim
