#include "internal/broker/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "internal/base/url.h"
#include "internal/crypto/crypto.h"
#include "tests/support/fake_broker.h"
#include "tests/support/http_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace tq::broker {
namespace {

using namespace std::chrono_literals;
using http::testing::RawServer;
using http::testing::TempDir;
using http::testing::TestServer;

using testing::FakeBroker;
using testing::MakeClient;
using testing::Seen;

// Turns a Status or Result into its error message, or "<ok>" on success, so expected outcomes
// compare as plain strings.
std::string ErrText(const Status& s) { return s ? "<ok>" : s.error().message(); }
template <typename T>
std::string ErrText(const Result<T>& r) {
  return r ? "<ok>" : r.error().message();
}

// A heartbeat carries the current token and adopts the jwt from the reply; the captured log must
// record the refresh without the token text itself.
TEST(Client, HeartbeatSendsTokenAndRefreshesIt) {
  FakeBroker fb;
  auto out = std::make_shared<log::Capture>();
  auto c = MakeClient(fb.url(), "", "", out);
  c->SetJWT("old");
  fb.Reply(
      200,
      R"({"data":{"jwt":"new","config_revision":4,"commands":[{"id":"c1","type":"logoff","payload":{}}]},"meta":1})");
  HeartbeatRequest hb{.agent_version = "1.0.0", .tq_service_status = "running", .tq_core_status = "idle"};
  auto r = c->Heartbeat(Context::Background(), hb);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->config_revision, 4);
  ASSERT_EQ(r->commands.size(), 1u);
  EXPECT_EQ(c->JWT(), "new");
  EXPECT_NE(out->text().find("JWT refreshed via heartbeat"), std::string::npos);
  EXPECT_EQ(out->text().find("new"), std::string::npos) << "token must not be logged";

  // An empty jwt keeps the token; data null is an empty reply.
  fb.Reply(200, R"({"data":null})");
  auto empty = c->Heartbeat(Context::Background(), hb);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->commands.empty());
  EXPECT_EQ(c->JWT(), "new");

  // The first request still used "old": the refreshed token applies only to calls made after the
  // reply is read.
  auto seen = fb.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/agent/heartbeat");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, DumpCompact(ToJSON(hb)));
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer new");
}

// Enroll sends no Authorization header, because the token exists only after enrollment, and it
// stores the returned jwt.
TEST(Client, EnrollIsAnonymousAndSetsToken) {
  FakeBroker fb;
  auto out = std::make_shared<log::Capture>();
  auto c = MakeClient(fb.url(), "", "", out);
  fb.Reply(200, R"({"data":{"agent_id":"ag-1","jwt":"tok","vm_id":"vm","config":{"b":1,"a":2}}})");
  auto r = c->Enroll(Context::Background(), EnrollRequest{.token = "et", .hw_id = "hw", .hostname = "h"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->agent_id, "ag-1");
  // The config comes back with its keys in the order "a", "b", although the broker sent them the
  // other way round.
  EXPECT_EQ(DumpCompact(*r->config), R"({"a":2,"b":1})");
  EXPECT_EQ(c->JWT(), "tok");
  EXPECT_NE(out->text().find("msg=\"broker accepted enrollment\" component=broker-client agent_id=ag-1"),
            std::string::npos)
      << out->text();
  auto seen = fb.seen();
  EXPECT_EQ(seen.at(0).path, "/api/v1/agent/enroll");
  EXPECT_EQ(seen.at(0).header("Authorization"), "<none>");
  // Unset optional fields of the request are still sent, so os_info appears as null.
  EXPECT_EQ(seen.at(0).body, R"({"token":"et","hw_id":"hw","hostname":"h","os_info":null})");
}

// A fresh client and a null client pointer both report (0, false) until a measurement is taken.
TEST(Client, ClockOffsetFromDateMidpoint) {
  auto c = MakeClient("http://127.0.0.1:1");
  EXPECT_EQ(c->ClockOffset(), std::make_pair(std::chrono::nanoseconds(0), false));
  EXPECT_EQ(ClockOffset(nullptr), std::make_pair(std::chrono::nanoseconds(0), false));

  // The broker says 08:49:37 in the middle of a round trip the local clock
  // places around 08:50:37.
  SysTime sent = ParseRFC3339("1994-11-06T08:50:36.6Z").value();
  // The send time 08:50:36.6 and the receive time 08:50:37.4 have a midpoint of 08:50:37.0. The
  // broker's 08:49:37 is 60 s behind that, so the offset is -60 s.
  SysTime received = ParseRFC3339("1994-11-06T08:50:37.4Z").value();
  for (const char* date :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    c->noteBrokerClock(std::string(date), sent, received);
    EXPECT_EQ(c->ClockOffset(), std::make_pair(std::chrono::nanoseconds(-60s), true)) << date;
  }
  // Absent or unparsable: the previous measurement stays.
  c->noteBrokerClock(std::nullopt, sent, received + 10s);
  // Moving the receive time by 10 s would shift the midpoint by 5 s and give -65 s if the date
  // were used; the unchanged -60 s shows that neither call took a measurement.
  c->noteBrokerClock(std::string("yesterday"), sent, received + 10s);
  EXPECT_EQ(c->ClockOffset(), std::make_pair(std::chrono::nanoseconds(-60s), true));
}

// The clock is measured from any reply that has a Date, even a 503 that fails the call.
TEST(Client, HeartbeatMeasuresClockWhateverTheStatus) {
  FakeBroker fb;
  auto c = MakeClient(fb.url());
  fb.Reply([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    // The fake broker's date is set 60 s behind, so the offset lands near -60 s. The 2 s band on
    // each side allows for the round trip and for dates that carry whole seconds only.
    res.set_header("Date", FormatHTTPDate(std::chrono::system_clock::now() - 60s));
    res.set_content("busy", "text/plain");
  });
  EXPECT_EQ(ErrText(c->Heartbeat(Context::Background(), {})), "heartbeat failed: HTTP 503: busy");
  auto [offset, known] = c->ClockOffset();
  EXPECT_TRUE(known);
  EXPECT_GT(offset, -62s);
  EXPECT_LT(offset, -58s);

  // cpp-httplib adds a Date of its own unless told otherwise; an empty one
  // counts as absent and keeps the measurement.
  fb.Reply([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Date", "");
    res.set_content(R"({"data":{}})", "application/json");
  });
  ASSERT_TRUE(c->Heartbeat(Context::Background(), {}).has_value());
  EXPECT_EQ(c->ClockOffset().first, offset);
}

// GetConfig sends the known revision as an If-None-Match validator; a 304 returns no document and
// echoes back the caller's revision.
TEST(Client, ConfigRevisionAndConditionalFetch) {
  FakeBroker fb;
  auto c = MakeClient(fb.url());
  c->SetJWT("t");
  fb.Reply(304, "");
  auto nm = c->GetConfig(Context::Background(), 7);
  ASSERT_TRUE(nm.has_value()) << nm.error().message();
  EXPECT_FALSE(nm->document.has_value());
  EXPECT_EQ(nm->revision, 7);
  EXPECT_EQ(fb.seen().at(0).header("If-None-Match"), "\"rev-7\"");
  EXPECT_EQ(fb.seen().at(0).header("Authorization"), "Bearer t");

  struct Case {
    const char* header;
    int64_t want;
  };
  // The revision comes from X-Config-Revision when it parses as an int64, negative values
  // included. An absent, non-numeric or overflowing value falls back to the caller's revision 7.
  for (const Case& tc : {Case{"9", 9}, Case{"", 7}, Case{"nine", 7}, Case{"-3", -3}, Case{"99999999999999999999", 7}}) {
    httplib::Headers h;
    // An empty case text means the header is left out entirely.
    if (*tc.header) h.emplace("X-Config-Revision", tc.header);
    fb.Reply(200, R"({"data":{"k":"v"}})", h);
    auto r = c->GetConfig(Context::Background(), 7);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(DumpCompact(*r->document), R"({"k":"v"})");
    EXPECT_EQ(r->revision, tc.want) << tc.header;
  }
}

// The JWKS is returned byte for byte, with its whitespace and trailing newline kept. It is fetched
// without the bearer token even when one is set.
TEST(Client, JwksReturnsExactBytesWithoutAuthorization) {
  FakeBroker fb;
  auto c = MakeClient(fb.url());
  c->SetJWT("t");
  std::string doc = "{ \"keys\" : [ {\"kid\":\"k1\"} ] }\n";
  fb.Reply(200, doc);
  auto r = c->FetchJWKS(Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, doc);
  EXPECT_EQ(fb.seen().at(0).header("Authorization"), "<none>");
}

// Only a 200 with status "ok" and a non-empty secret yields Issued. A 404, a non-ok status or an
// empty secret give NotAvailable without an error. A 409 gives ReplayDenied without an error,
// whatever the body length. Other HTTP statuses and undecodable bodies give Failed with an error.
TEST(Client, DomainSecretOutcomes) {
  FakeBroker fb;
  auto c = MakeClient(fb.url());
  struct Case {
    int status;
    std::string body;
    DomainSecretStatus want;
    std::string secret, err;
  };
  for (const Case& tc : std::vector<Case>{
           {200, R"({"status":"ok","secret":"s3cr3t"})", DomainSecretIssued, "s3cr3t", "<ok>"},
           {200, R"({"status":"ok","secret":""})", DomainSecretNotAvailable, "", "<ok>"},
           {200, R"({"status":"pending","secret":"x"})", DomainSecretNotAvailable, "", "<ok>"},
           {404, "none", DomainSecretNotAvailable, "", "<ok>"},
           {409, std::string(5000, 'r'), DomainSecretReplayDenied, "", "<ok>"},
           {500, "oops", DomainSecretFailed, "", "domain secret fetch: unexpected HTTP 500"},
           {200, "{", DomainSecretFailed, "", "parsing domain secret response: "},
           {200, R"({"status":1})", DomainSecretFailed, "",
            "parsing domain secret response: json: cannot unmarshal number into Go struct field "
            "domainSecretResponse.status of type string"},
       }) {
    fb.Reply(tc.status, tc.body);
    auto r = c->FetchDomainSecret(Context::Background(), "sso-tok");
    EXPECT_EQ(r.status, tc.want) << tc.body;
    EXPECT_EQ(r.secret, tc.secret) << tc.body;
    std::string err = r.err ? r.err->message() : "<ok>";
    // Only the start of the error is compared, so parser detail after the expected prefix may
    // vary.
    EXPECT_EQ(err.substr(0, tc.err.size()), tc.err) << tc.body;
  }
  // The sso token travels in a JSON body.
  EXPECT_EQ(fb.seen().back().body, R"({"sso_token":"sso-tok"})");

  // No token: no call at all.
  size_t calls = fb.seen().size();
  auto none = c->FetchDomainSecret(Context::Background(), "");
  EXPECT_EQ(none.status, DomainSecretNotAvailable);
  EXPECT_EQ(fb.seen().size(), calls);

  // A broker that does not answer within 1.5 s is "not available".
  fb.Reply([&](const httplib::Request&, httplib::Response& res) {
    (void)WaitUntil([&] { return fb.server().stopping(); }, 3s);
    res.set_content("{}", "application/json");
  });
  // The handler holds its reply until the server stops, up to 3 s, so only the client's 1.5 s
  // kDomainSecretTimeout can end this call. The bounds of 1400 ms to 4 s check that this limit is
  // what applied.
  auto start = std::chrono::steady_clock::now();
  auto slow = c->FetchDomainSecret(Context::Background(), "sso-tok");
  auto took = std::chrono::steady_clock::now() - start;
  // A timeout counts as not available but still carries the deadline error.
  EXPECT_EQ(slow.status, DomainSecretNotAvailable);
  ASSERT_TRUE(slow.err.has_value());
  EXPECT_TRUE(slow.err->message().starts_with("fetching domain secret: ")) << slow.err->message();
  EXPECT_TRUE(Is(*slow.err, ErrDeadlineExceeded));
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
}

// Ping counts any HTTP status as reachable and probes the config path without a revision
// validator; only a failed connection is an error.
TEST(Client, PingAndProbeOfReachability) {
  FakeBroker fb;
  auto c = MakeClient(fb.url());
  for (int status : {200, 401, 500}) {
    fb.Reply(status, "whatever");
    EXPECT_EQ(ErrText(c->Ping(Context::Background())), "<ok>") << status;
  }
  EXPECT_EQ(fb.seen().back().path, "/api/v1/agent/config");
  EXPECT_EQ(fb.seen().back().header("If-None-Match"), "<none>");
  // FreePort gives a port with no listener, so the connection fails.
  auto down = MakeClient("http://127.0.0.1:" + std::to_string(http::testing::FreePort()));
  auto err = down->Ping(Context::Background());
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().message().starts_with("broker unreachable: Get \"http://127.0.0.1:"))
      << err.error().message();
  // The unreachable error keeps the transport error as its cause.
  ASSERT_NE(err.error().cause(), nullptr);
}

// Builds a release descriptor reply, either bare or wrapped in a data envelope. descriptor_raw
// travels base64-encoded, and the client decodes it back to the raw text.
std::string DescriptorBody(bool envelope, const std::string& raw = "{\"version\":\"1.2.0\"}") {
  OrderedJson d = OrderedJson::object();
  d["descriptor_raw"] = crypto::Base64Encode(raw);
  d["sig"] = "c2ln";
  d["alg"] = "ed25519";
  d["sha256"] = "abc";
  d["size"] = 6;
  if (!envelope) return DumpCompact(d);
  OrderedJson e = OrderedJson::object();
  e["data"] = d;
  return DumpCompact(e);
}

// DownloadRelease fetches the descriptor first and then opens the binary, and it accepts the
// descriptor with or without the envelope. The release id is percent-escaped as a single path
// segment, space and slash included.
TEST(Client, DownloadReleaseStreamsTheBinary) {
  FakeBroker fb;
  auto c = MakeClient(fb.url());
  c->SetJWT("t");
  for (bool envelope : {true, false}) {
    fb.Reply([&, envelope](const httplib::Request& req, httplib::Response& res) {
      if (req.path.ends_with("/descriptor"))
        res.set_content(DescriptorBody(envelope), "application/json");
      else
        res.set_content("BINARY", "application/octet-stream");
    });
    auto r = c->DownloadRelease(Context::Background(), "rel 1/2");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->DescriptorRaw, "{\"version\":\"1.2.0\"}");
    EXPECT_EQ(r->Sig, "c2ln");
    EXPECT_EQ(r->Alg, "ed25519");
    EXPECT_EQ(r->SHA256, "abc");
    EXPECT_EQ(r->Size, 6);
    char buf[64];
    std::string got;
    for (;;) {
      // Read returns 0 at the end of the body. The stream is read in 64-byte pieces until then and
      // is closed by the caller.
      auto n = r->Body->Read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      got.append(buf, *n);
    }
    r->Body->Close();
    EXPECT_EQ(got, "BINARY");
  }
  auto seen = fb.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/v1/agent-releases/rel%201%2F2/descriptor");
  EXPECT_EQ(seen[1].target, "/api/v1/agent-releases/rel%201%2F2/download");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer t");
}

// A download that redirects to itself ends after a bounded number of hops
// with the transport's error, never a hang or a body.
TEST(Client, DownloadRedirectLoopIsRefused) {
  FakeBroker fb;
  auto c = MakeClient(fb.url());
  c->SetJWT("t");
  fb.Reply([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/descriptor")) {
      res.set_content(DescriptorBody(true), "application/json");
    } else {
      res.status = 302;
      res.set_header("Location", req.path);
    }
  });
  auto r = c->DownloadRelease(Context::Background(), "r1");
  std::string err;
  // The loop may be reported when the download is opened or on the first read, so both places are
  // checked; a read that returns bytes fails the test.
  if (r) {
    char buf[64];
    auto n = r->Body->Read(buf, sizeof buf);
    ASSERT_FALSE(n.has_value()) << "a redirect loop yielded " << *n << " bytes";
    err = n.error().message();
  } else {
    err = r.error().message();
  }
  EXPECT_NE(err.find("redirects"), std::string::npos) << err;
  size_t downloads = 0;
  for (const auto& s : fb.seen()) downloads += s.target.ends_with("/download");
  // At most 11 download requests may reach the broker before the client gives up.
  EXPECT_LE(downloads, 11u);
}

// Every error text of the client, each with the condition that produces it.
TEST(Client, ErrorTexts) {
  // Each case either points the client at a broken base URL or sets the fake broker's reply. It
  // then compares the whole error text, or only its prefix when the expectation ends in '*'.
  FakeBroker fb;
  // Replies from this raw server fail while their body is read, which produces the "reading ..."
  // errors.
  RawServer trunc;
  // A port with no listener, for the send failures.
  std::string closed = "http://127.0.0.1:" + std::to_string(http::testing::FreePort());
  // The space in the host makes request creation fail before anything is sent.
  std::string bad_url = "http://bad host";
  TempDir dir;
  // NaN cannot be encoded as JSON, so a map holding one makes the marshal step fail.
  auto NaNMap = [] {
    OrderedJson m = OrderedJson::object();
    m["x"] = std::nan("");
    return m;
  };
  using Call = std::function<std::string(Client&)>;
  auto enroll = [](Client& c) { return ErrText(c.Enroll(Context::Background(), {})); };
  auto heartbeat = [](Client& c) { return ErrText(c.Heartbeat(Context::Background(), {})); };
  auto config = [](Client& c) { return ErrText(c.GetConfig(Context::Background(), 1)); };
  auto jwks = [](Client& c) { return ErrText(c.FetchJWKS(Context::Background())); };
  auto metrics = [](Client& c) { return ErrText(c.PostMetrics(Context::Background(), OrderedJson::object())); };
  auto secret = [](Client& c) {
    auto r = c.FetchDomainSecret(Context::Background(), "tok");
    return r.err ? r.err->message() : "<ok>";
  };
  auto download = [](Client& c) { return ErrText(c.DownloadRelease(Context::Background(), "r1")); };
  auto ping = [](Client& c) { return ErrText(c.Ping(Context::Background())); };
  struct Case {
    std::string name;
    std::string base;  // empty: the fake broker
    int status;
    std::string body;
    Call call;
    std::string want;  // a trailing '*' matches any rest
  };
  std::string descriptor = DescriptorBody(true);
  std::vector<Case> cases = {
      {"enroll marshal", "", 200, "",
       [&](Client& c) { return ErrText(c.Enroll(Context::Background(), {.manifest = NaNMap()})); },
       "marshaling enroll request: json: unsupported value: NaN"},
      {"enroll create", bad_url, 0, "", enroll,
       R"(creating enroll request: parse "http://bad host/api/v1/agent/enroll": invalid character " " in host name)"},
      {"enroll send", closed, 0, "", enroll, "sending enroll request: Post \"" + closed + "/api/v1/agent/enroll\": *"},
      {"enroll read", trunc.url(), 0, "", enroll, "reading enroll response: *"},
      {"enroll status 201", "", 201, R"({"ok":true})", enroll, R"(enrollment failed: HTTP 201: {"ok":true})"},
      {"enroll envelope", "", 200, "<html>", enroll, "parsing enroll response envelope: *"},
      {"enroll data", "", 200, R"({"data":{"jwt":5}})", enroll,
       "parsing enroll response data: json: cannot unmarshal number into Go struct field EnrollResponse.jwt of type "
       "string"},
      {"enroll data missing", "", 200, R"({"status":"ok"})", enroll,
       "parsing enroll response data: unexpected end of JSON input"},
      {"heartbeat marshal", "", 200, "",
       [&](Client& c) {
         return ErrText(c.Heartbeat(Context::Background(), {.metrics = SystemMetrics{.cpu_percent = std::nan("")}}));
       },
       "marshaling heartbeat: json: unsupported value: NaN"},
      {"heartbeat create", bad_url, 0, "", heartbeat, "creating heartbeat request: parse *"},
      {"heartbeat send", closed, 0, "", heartbeat, "sending heartbeat: Post *"},
      {"heartbeat read", trunc.url(), 0, "", heartbeat, "reading heartbeat response: *"},
      {"heartbeat status", "", 401, R"({"error":"token expired"})", heartbeat,
       R"(heartbeat failed: HTTP 401: {"error":"token expired"})"},
      {"heartbeat envelope", "", 200, "[1]", heartbeat,
       "parsing heartbeat response envelope: json: cannot unmarshal array into Go value of type broker.apiResponse"},
      {"heartbeat commands object", "", 200, R"({"data":{"commands":{}}})", heartbeat,
       "parsing heartbeat response data: json: cannot unmarshal object into Go struct field "
       "HeartbeatResponse.commands of type []broker.AgentCommand"},
      {"heartbeat released_at", "", 200, R"({"data":{"available_update":{"released_at":"soon"}}})", heartbeat,
       R"(parsing heartbeat response data: parsing time "soon" as "2006-01-02T15:04:05Z07:00": cannot parse "soon" as "2006")"},
      {"config create", bad_url, 0, "", config, "creating config request: parse *"},
      {"config fetch", closed, 0, "", config, "fetching config: Get *"},
      {"config read", trunc.url(), 0, "", config, "reading config response: *"},
      {"config envelope", "", 200, "nope", config, "parsing config envelope: *"},
      {"config data", "", 200, R"({"data":[1]})", config,
       "parsing config data: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"config status", "", 404, "no config", config, "config fetch failed: HTTP 404: no config"},
      {"jwks create", bad_url, 0, "", jwks, "creating jwks request: parse *"},
      {"jwks fetch", closed, 0, "", jwks, "fetching jwks: Get *"},
      {"jwks read", trunc.url(), 0, "", jwks, "reading jwks response: *"},
      {"jwks parse", "", 200, "{", jwks, "parsing jwks document: *"},
      {"jwks no keys", "", 200, R"({"keys":[]})", jwks, "jwks document has no keys"},
      {"jwks keys absent", "", 200, R"({})", jwks, "jwks document has no keys"},
      {"jwks status", "", 502, "gateway", jwks, "jwks fetch failed: HTTP 502: gateway"},
      {"secret create", bad_url, 0, "", secret, "creating domain secret request: parse *"},
      {"secret fetch", closed, 0, "", secret, "fetching domain secret: Post *"},
      {"secret read", trunc.url(), 0, "", secret, "reading domain secret response: *"},
      {"secret parse", "", 200, "x", secret, "parsing domain secret response: *"},
      {"secret status", "", 403, "", secret, "domain secret fetch: unexpected HTTP 403"},
      {"metrics marshal", "", 200, "",
       [&](Client& c) { return ErrText(c.PostMetrics(Context::Background(), NaNMap())); },
       "marshaling metrics batch: json: unsupported value: NaN"},
      {"metrics create", bad_url, 0, "", metrics, "creating metrics request: parse *"},
      {"metrics send", closed, 0, "", metrics, "sending metrics: Post *"},
      {"metrics read", trunc.url(), 0, "", metrics, "reading metrics response: *"},
      {"metrics 429", "", 429, "slow down", metrics, "metrics ingest rate-limited (HTTP 429)"},
      {"metrics envelope", "", 200, "", metrics, "parsing metrics response envelope: unexpected end of JSON input"},
      {"metrics data", "", 200, R"({"data":{"accepted":"3"}})", metrics,
       "parsing metrics response data: json: cannot unmarshal string into Go struct field "
       "MetricsIngestResult.accepted of type int64"},
      {"metrics status", "", 500, "down", metrics, "metrics ingest failed: HTTP 500: down"},
      {"descriptor create", bad_url, 0, "", download, "creating descriptor request: parse *"},
      {"descriptor fetch", closed, 0, "", download, "fetching release descriptor: Get *"},
      {"descriptor read", trunc.url(), 0, "", download, "reading release descriptor: *"},
      {"descriptor status", "", 403, "forbidden", download, "release descriptor fetch failed: HTTP 403: forbidden"},
      {"descriptor parse", "", 200, "not json", download, "parsing release descriptor: *"},
      {"descriptor type", "", 200, R"({"descriptor_raw":1})", download,
       "parsing release descriptor: json: cannot unmarshal number into Go struct field "
       "releaseDescriptorSidecar.descriptor_raw of type string"},
      {"descriptor base64", "", 200, R"({"descriptor_raw":"!!!!","sig":"s"})", download,
       "decoding descriptor_raw (base64): illegal base64 data at input byte 0"},
      {"descriptor empty data", "", 200, R"({"data":null,"note":1})", download,
       "release descriptor is incomplete (empty descriptor_raw or sig)"},
      {"descriptor no sig", "", 200, R"({"descriptor_raw":"eA=="})", download,
       "release descriptor is incomplete (empty descriptor_raw or sig)"},
      {"descriptor too large", "", 200, std::string(70000, ' ') + "{}", download,
       "reading release descriptor: reply body larger than 65536 bytes"},
      {"ping create", bad_url, 0, "", ping, "creating ping request: parse *"},
      {"ping unreachable", closed, 0, "", ping, "broker unreachable: Get *"},
  };
  // Each case gets a fresh client, so no token or clock carries over from the previous case. Cases
  // with their own base URL leave the fake broker's reply untouched.
  for (const Case& tc : cases) {
    if (tc.base.empty()) fb.Reply(tc.status, tc.body);
    auto c = MakeClient(tc.base.empty() ? fb.url() : tc.base);
    std::string got = tc.call(*c);
    if (tc.want.ends_with('*')) {
      std::string prefix = tc.want.substr(0, tc.want.size() - 1);
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << tc.name << ": " << got;
      EXPECT_GT(got.size(), prefix.size()) << tc.name;
    } else {
      EXPECT_EQ(got, tc.want) << tc.name;
    }
  }

  // The binary request fails after a good descriptor: at most 512 of the
  // 4096 bytes read are quoted.
  std::string big(6000, 'z');
  // The descriptor succeeds, but the binary request gets a 404 with 6000 bytes. Only the first
  // 4096 bytes are read and 512 of them are quoted, so the count in the text is 4096, not 6000.
  fb.Reply([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/descriptor")) {
      res.set_content(descriptor, "application/json");
    } else {
      res.status = 404;
      res.set_content(big, "text/plain");
    }
  });
  EXPECT_EQ(download(*MakeClient(fb.url())),
            "release binary fetch failed: HTTP 404: " + std::string(512, 'z') + "...[cut, 4096 bytes in all]");
  // Nothing answers the binary request.
  RawServer only_descriptor([&](const std::string& request) -> std::string {
    // An empty answer to anything but the descriptor request makes the binary fetch fail at the
    // transport.
    if (request.find("/descriptor ") == std::string::npos) return "";
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(descriptor.size()) + "\r\n\r\n" +
           descriptor;
  });
  auto no_binary = download(*MakeClient(only_descriptor.url()));
  EXPECT_TRUE(no_binary.starts_with("fetching release binary: Get ")) << no_binary;
  // NewClient succeeds with no CA file and no proxy.
  EXPECT_TRUE(ErrText(Client::NewClient(fb.url(), "", "", log::Default())).starts_with("<ok>"));
  EXPECT_TRUE(ErrText(ParseURL("http://[::1")).ends_with("missing ']' in host"));

  // NewClient.
  auto nc = [](const std::string& ca, const std::string& proxy) {
    return ErrText(Client::NewClient("https://broker.example", ca, proxy, log::Default()));
  };
  // A missing CA file fails construction. The path appears three times: in the prefix, and twice
  // inside the open error.
  EXPECT_EQ(nc((dir.path() / "missing.pem").string(), ""), "reading CA cert " + (dir.path() / "missing.pem").string() +
                                                               ": open " + (dir.path() / "missing.pem").string() +
                                                               ": no such file or directory");
  EXPECT_EQ(nc("", "http://proxy:port"),
            R"(parsing proxy URL http://proxy:port: parse "http://proxy:port": invalid port ":port" after host)");
  EXPECT_EQ(nc("", "://proxy"), R"(parsing proxy URL ://proxy: parse "://proxy": missing protocol scheme)");
  EXPECT_EQ(nc("", "http://proxy/%zz"),
            R"(parsing proxy URL http://proxy/%zz: parse "http://proxy/%zz": invalid URL escape "%zz")");
  http::testing::WriteFileText(dir.path() / "text.pem", "no certificates here\n");
  // A PEM file with no certificates is accepted at construction, together with a valid proxy URL;
  // the empty trust shows only at the TLS handshake, as the HTTPS test checks.
  EXPECT_EQ(nc((dir.path() / "text.pem").string(), "http://127.0.0.1:3128"), "<ok>");
}

// What a hostile or broken broker can send: replies past the body cap are
// refused whole, failure texts quote 512 bytes of the body, nesting past the
// depth limit fails the decode (it used to overflow the stack in the walk
// over free-form maps), an oversized configuration document is refused, and
// ill-formed UTF-8 in a string no longer rejects the whole reply.
TEST(Client, HostileRepliesAreBounded) {
  FakeBroker fb;
  auto c = MakeClient(fb.url());
  const auto bg = Context::Background();

  // The jwt alone is kMaxReplyBody bytes, so the whole reply exceeds the 16777216-byte cap and is
  // refused before any decoding.
  fb.Reply(200, R"({"data":{"jwt":")" + std::string(kMaxReplyBody, 'x') + R"("}})");
  EXPECT_EQ(ErrText(c->Heartbeat(bg, {})), "reading heartbeat response: reply body larger than 16777216 bytes");

  // A failure body of one million bytes is quoted as its first 512 bytes plus the full length.
  fb.Reply(502, std::string(1000000, 'e'));
  std::string failed = ErrText(c->Heartbeat(bg, {}));
  EXPECT_EQ(failed, "heartbeat failed: HTTP 502: " + std::string(512, 'e') + "...[cut, 1000000 bytes in all]");

  // 50000 nested objects go far past the 256-level limit, so the decode fails with a depth error
  // in each of heartbeat, enroll and config.
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += R"({"k":)";
  deep += "1" + std::string(50000, '}');
  fb.Reply(200, R"({"data":{"agent_policies":)" + deep + "}}");
  EXPECT_EQ(ErrText(c->Heartbeat(bg, {})),
            "parsing heartbeat response envelope: exceeded max depth: JSON nested deeper than 256 levels");
  fb.Reply(200, R"({"data":{"jwt":"t","config":)" + deep + "}}");
  EXPECT_TRUE(ErrText(c->Enroll(bg, {})).starts_with("parsing enroll response envelope: exceeded max depth"));
  fb.Reply(200, R"({"data":)" + deep + "}");
  EXPECT_TRUE(ErrText(c->GetConfig(bg, 1)).starts_with("parsing config envelope: exceeded max depth"));

  // The data object is kMaxConfigDocument bytes of 'b' plus the 11 bytes of {"blob":""}, 1048587
  // bytes in all, just over the 1048576-byte limit.
  fb.Reply(200, R"({"data":{"blob":")" + std::string(kMaxConfigDocument, 'b') + R"("}})");
  EXPECT_EQ(ErrText(c->GetConfig(bg, 1)),
            "parsing config data: document of 1048587 bytes exceeds the 1048576-byte limit");

  // The 0xFF byte is not valid UTF-8. The reply is still accepted, and that byte becomes the
  // replacement character U+FFFD (EF BF BD) in the stored token.
  fb.Reply(200, "{\"data\":{\"jwt\":\"n\xFFw\",\"config_revision\":3}}");
  auto mended = c->Heartbeat(bg, {});
  ASSERT_TRUE(mended) << mended.error().message();
  EXPECT_EQ(mended->config_revision, 3);
  EXPECT_EQ(c->JWT(), "n\xEF\xBF\xBDw");
}

// Only a CA file holding the issuer of the test server's certificate lets the HTTPS heartbeat
// through. The system roots alone, or a PEM file with no certificates, fail with a certificate
// error while sending.
TEST(Client, HttpsTrustComesFromCaCertFile) {
  TempDir dir;
  auto pki = http::testing::MakePki(dir.path());
  ASSERT_TRUE(pki.ok) << "openssl CLI failed";
  FakeBroker fb(std::make_unique<TestServer>(pki.cert_path, pki.key_path));
  fb.Reply(200, R"({"data":{"config_revision":2}})");
  std::string url = "https://127.0.0.1:" + std::to_string(fb.server().port());

  auto trusted = MakeClient(url, pki.ca_path);
  auto ok = trusted->Heartbeat(Context::Background(), {});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->config_revision, 2);

  http::testing::WriteFileText(dir.path() / "text.pem", "no certificates here\n");
  for (const std::string& ca : {std::string(), (dir.path() / "text.pem").string()}) {
    auto c = MakeClient(url, ca);
    auto bad = c->Heartbeat(Context::Background(), {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message().starts_with("sending heartbeat: Post \"" + url)) << bad.error().message();
    EXPECT_NE(bad.error().message().find("certificate"), std::string::npos) << bad.error().message();
  }
}

// Heartbeats read the token while another thread swaps it 200 times. Every Authorization header
// must carry one whole token, never a mix of the two. A plain "Bearer" is allowed for a call made
// before the first SetJWT.
TEST(Client, TokenIsSafeToReplaceWhileCallsRun) {
  FakeBroker fb;
  fb.Reply(200, R"({"data":{}})");
  auto c = MakeClient(fb.url());
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) c->SetJWT(i % 2 ? "token-a" : "token-bb");
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->Heartbeat(Context::Background(), {}).has_value());
  writer.join();
  for (const Seen& s : fb.seen()) {
    std::string auth = s.header("Authorization");
    EXPECT_TRUE(auth == "Bearer" || auth == "Bearer token-a" || auth == "Bearer token-bb") << auth;
  }
}

}  // namespace
}  // namespace tq::broker
