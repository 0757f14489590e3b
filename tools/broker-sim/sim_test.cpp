// The substitute driven by the real broker client, the way the agent uses it.
#include "tools/broker-sim/sim.h"
#include "tests/support/source_dir.h"

#include <gtest/gtest.h>

#include "internal/broker/client.h"
#include "internal/crypto/crypto.h"
#include "tests/support/http_testing.h"

namespace tq::brokersim {
namespace {

using namespace std::chrono_literals;
using http::testing::TempDir;

// Each test gets a fresh simulator on a free port, an admin client speaking plain HTTP to it, and
// a broker client that holds no JWT until it enrolls.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // The release seed is a source-tree fixture whose matching public key is read back in
    // PublishedReleaseVerifiesWithTheReleaseKey to verify descriptor signatures.
    o.release_seed_path = testsupport::SourceDir() + "/tests/fixtures/keys/dev-release-seed.b64";
    // Only tok-1 is accepted at the start, and only once, so a test enrolls through it at most
    // once unless it mints more tokens through the admin API.
    o.enroll_tokens = {"tok-1"};
    sim_ = std::make_unique<BrokerSim>(o);
    auto port = sim_->Start();
    ASSERT_TRUE(port.has_value()) << port.error().message();
    admin_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    auto c = broker::Client::NewClient(sim_->BaseURL(), "", "", log::Default());
    ASSERT_TRUE(c.has_value());
    client_ = *c;
  }
  // Sends an admin request and expects status want, 200 by default; any method other than GET, PUT
  // or DELETE goes out as POST. It returns the body parsed as JSON, the raw body as a JSON string
  // when parsing fails, or an empty value when no reply came.
  OrderedJson Admin(const char* method, const std::string& path, const std::string& body = "{}", int want = 200) {
    httplib::Result r = std::string(method) == "GET"      ? admin_->Get(path.c_str())
                        : std::string(method) == "PUT"    ? admin_->Put(path.c_str(), body, "application/json")
                        : std::string(method) == "DELETE" ? admin_->Delete(path.c_str())
                                                          : admin_->Post(path.c_str(), body, "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    EXPECT_EQ(r->status, want) << path << " " << r->body;
    auto j = ParseJSON(r->body);
    return j ? *j : OrderedJson(r->body);
  }
  // Spends the one-time tok-1; later calls send the JWT the client holds after this.
  void Enroll() {
    auto r = client_->Enroll(Context::Background(), {.token = "tok-1", .hw_id = "hw", .hostname = "h"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::unique_ptr<BrokerSim> sim_;
  std::unique_ptr<httplib::Client> admin_;
  std::shared_ptr<broker::Client> client_;
};

TEST_F(SimTest, EnrollmentTokensAreOneTimeAndJwtCarriesAui) {
  auto r = client_->Enroll(Context::Background(), {.token = "tok-1", .hw_id = "hw", .hostname = "h", .vm_id = "vm-7"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->vm_id, "vm-7");
  EXPECT_FALSE(r->agent_id.empty());
  // Payload segment of the JWT carries aui = update_instance_id.
  std::string jwt = r->jwt;
  // A JWT is header.payload.signature, so the payload lies between the first and last dot: for
  // "h.p.s", a is 1, b is 3 and substr(2, 1) is "p".
  size_t a = jwt.find('.'), b = jwt.rfind('.');
  auto claims = ParseJSON(crypto::Base64URLDecode(jwt.substr(a + 1, b - a - 1)).value()).value();
  EXPECT_EQ(claims["aui"], r->update_instance_id);

  // A second use of tok-1 must fail with 401; the exact message pins both the client's wrapping
  // and the broker's JSON error body.
  auto again = client_->Enroll(Context::Background(), {.token = "tok-1"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), R"(enrollment failed: HTTP 401: {"error":"enrollment token already used"})");
  // A token minted through the admin API can carry its own update_instance_id, and the enrollment
  // reply returns it.
  auto made = Admin("POST", "/admin/enrollment-tokens", R"({"token":"tok-2","update_instance_id":"ui-x"})");
  auto second = client_->Enroll(Context::Background(), {.token = "tok-2"});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->update_instance_id, "ui-x");
}

TEST_F(SimTest, HeartbeatRepliesFromQueuedPartsAndLogsRequests) {
  Enroll();
  // The base applies to every heartbeat reply, while each queued part is merged into one reply
  // only.
  Admin("PUT", "/admin/heartbeat/base", R"({"agent_policies":{"metrics_enabled":true},"vm_id":"vm-1"})");
  std::string kid = Admin("GET", "/admin/state")["kid"];
  Admin(
      "POST", "/admin/heartbeat/queue",
      R"({"commands":[{"id":"c1","type":"stop_session","payload":{"session_id":"s1"},"idempotency_key":"k1"}],"refresh_jwt":true})");
  // Shifting the broker clock by -60 seconds lets the test check the client's clock-offset
  // estimate, accepted within two seconds either side.
  Admin("PUT", "/admin/clock", R"({"offset_seconds":-60})");
  std::string old_jwt = client_->JWT();

  broker::HeartbeatRequest hb{.agent_version = "1.0.0", .tq_service_status = "running", .tq_core_status = "idle"};
  // An ended session's report_id should come back as session_report_ack.
  hb.session = broker::SessionInfo{.ended = true, .report_id = "rep-1", .session_id = "s0"};
  auto r1 = client_->Heartbeat(Context::Background(), hb);
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  ASSERT_EQ(r1->commands.size(), 1u);
  EXPECT_EQ(r1->commands[0].type, "stop_session");
  EXPECT_EQ(r1->vm_id, "vm-1");
  EXPECT_EQ(r1->session_report_ack, "rep-1");
  EXPECT_EQ(r1->kid, kid);
  // refresh_jwt in the queued part makes the reply carry a new JWT, which the client adopts for
  // later calls.
  EXPECT_NE(client_->JWT(), old_jwt);
  auto [offset, known] = client_->ClockOffset();
  EXPECT_TRUE(known);
  EXPECT_LT(offset, -58s);
  EXPECT_GT(offset, -62s);

  // The queued part was used once; the base stays.
  auto r2 = client_->Heartbeat(Context::Background(), {});
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_TRUE(r2->commands.empty());
  EXPECT_TRUE(r2->agent_policies.has_value());

  // Filtered by path, the log lists both heartbeats oldest first with their headers and raw
  // bodies: the first carried the enrollment JWT, the second the refreshed one.
  auto log = Admin("GET", "/admin/requests?path=/api/v1/agent/heartbeat");
  ASSERT_EQ(log["requests"].size(), 2u);
  EXPECT_EQ(log["requests"][0]["headers"]["Authorization"], "Bearer " + old_jwt);
  EXPECT_EQ(log["requests"][0]["body"], DumpCompact(broker::ToJSON(hb)));
  EXPECT_EQ(log["requests"][1]["headers"]["Authorization"], "Bearer " + client_->JWT());
}

TEST_F(SimTest, ConfigJwksSecretsAndMetrics) {
  Enroll();
  Admin("PUT", "/admin/config", R"({"revision":7,"document":{"log_level":"debug"}})");
  // Asking with revision 6, older than the broker's 7, returns the document; asking with 7 returns
  // the revision with no document.
  auto full = client_->GetConfig(Context::Background(), 6);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->revision, 7);
  EXPECT_EQ(DumpCompact(*full->document), R"({"log_level":"debug"})");
  auto same = client_->GetConfig(Context::Background(), 7);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->document.has_value());

  auto jwks = client_->FetchJWKS(Context::Background());
  ASSERT_TRUE(jwks.has_value()) << jwks.error().message();
  // Rotation adds a key instead of replacing one, so the JWKS then lists two keys.
  auto kid = Admin("POST", "/admin/jwks/rotate")["kid"].get<std::string>();
  auto rotated = ParseJSON(client_->FetchJWKS(Context::Background()).value()).value();
  ASSERT_EQ(rotated["keys"].size(), 2u);
  EXPECT_EQ(rotated["keys"][0]["kid"], kid);  // newest first

  // A secret is released once per sso_token: a second fetch is a replay, and an unregistered token
  // has nothing available.
  Admin("POST", "/admin/domain-secrets", R"({"sso_token":"sso-1","secret":"pa55"})");
  auto s1 = client_->FetchDomainSecret(Context::Background(), "sso-1");
  EXPECT_EQ(s1.status, broker::DomainSecretIssued);
  EXPECT_EQ(s1.secret, "pa55");
  EXPECT_EQ(client_->FetchDomainSecret(Context::Background(), "sso-1").status, broker::DomainSecretReplayDenied);
  EXPECT_EQ(client_->FetchDomainSecret(Context::Background(), "sso-2").status, broker::DomainSecretNotAvailable);

  OrderedJson batch = ParseJSON(R"({"schema_version":1,"sessions":[{"id":"a"},{"id":"b"}]})").value();
  auto m = client_->PostMetrics(Context::Background(), batch);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // accepted counts the sessions in the batch, two here.
  EXPECT_EQ(m->accepted, 2);
  // The fault answers only the next two metrics posts with 429; the third goes through, which
  // shows count bounds the fault.
  Admin("POST", "/admin/faults", R"({"path":"/api/v1/agent/metrics","status":429,"count":2})");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client_->PostMetrics(Context::Background(), batch).error().message(),
              "metrics ingest rate-limited (HTTP 429)");
  }
  EXPECT_TRUE(client_->PostMetrics(Context::Background(), batch).has_value());
}

TEST_F(SimTest, PublishedReleaseVerifiesWithTheReleaseKey) {
  Enroll();
  TempDir dir;
  // Each byte is i*7 truncated to char, so the file is not uniform; byte 37, for example, is 259
  // mod 256 = 3.
  std::string binary(200000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  http::testing::WriteFileText(dir.path() / "tq-agent", binary);
  auto pub = http::testing::ReadFileText(testsupport::SourceDir() + "/tests/fixtures/keys/dev-release-pub.b64");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  auto pub_raw = crypto::Base64Decode(pub).value();

  // offer:true makes the next heartbeat advertise the release as available_update with its id and
  // byte size.
  auto out = Admin("POST", "/admin/releases",
                   R"({"file":")" + (dir.path() / "tq-agent").string() + R"(","version":"1.2.0","offer":true})");
  std::string id = out["release_id"];
  auto hb = client_->Heartbeat(Context::Background(), {});
  ASSERT_TRUE(hb.has_value());
  ASSERT_TRUE(hb->available_update.has_value());
  EXPECT_EQ(hb->available_update->release_id, id);
  EXPECT_EQ(hb->available_update->size, static_cast<int64_t>(binary.size()));

  auto dl = client_->DownloadRelease(Context::Background(), id);
  ASSERT_TRUE(dl.has_value()) << dl.error().message();
  // The descriptor bytes must verify against the signature under the public key that matches the
  // seed from SetUp.
  EXPECT_TRUE(crypto::Ed25519Verify(pub_raw, dl->DescriptorRaw, crypto::Base64Decode(dl->Sig).value()));
  auto desc = ParseJSON(dl->DescriptorRaw).value();
  EXPECT_EQ(desc["version"], "1.2.0");
  EXPECT_EQ(desc["sha256"], dl->SHA256);
  std::string got;
  char buf[8192];
  // The body is streamed until Read returns 0; the bytes must equal the file and their hash the
  // descriptor's sha256.
  for (;;) {
    auto n = dl->Body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, binary);
  EXPECT_EQ(crypto::HexEncode(crypto::Sha256(got)), dl->SHA256);
}

TEST_F(SimTest, PresignedUploadAndFaults) {
  Enroll();
  // The presigned URL carries its signature in the sig query parameter, and the upload goes
  // through the client's plain HTTP client, not a broker call.
  std::string url = Admin("POST", "/admin/presign", R"({"name":"bundle.tar.gz"})")["url"];
  auto hc = client_->HTTPClient();
  http::Request put{.method = "PUT", .url = url, .body = "tarball-bytes"};
  auto r = hc.Do(Context::Background(), put);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // Keeping the path but forging sig must be refused with 403.
  put.url = url.substr(0, url.find("?sig=")) + "?sig=forged";
  EXPECT_EQ(hc.Do(Context::Background(), put).value().status, 403);
  auto ups = Admin("GET", "/admin/uploads");
  // The accepted upload is recorded with its size, 13 being the length of "tarball-bytes".
  EXPECT_EQ(ups["uploads"][0]["size"], 13);

  // A dropped reply: the broker handled the heartbeat (the queued part is
  // spent) but the agent sees a failed read.
  Admin("POST", "/admin/heartbeat/queue", R"({"commands":[{"id":"lost","type":"logoff"}]})");
  // The queued logoff is spent on the dropped heartbeat, so the next heartbeat returns no
  // commands.
  Admin("POST", "/admin/faults", R"({"path":"/api/v1/agent/heartbeat","drop":true})");
  auto dropped = client_->Heartbeat(Context::Background(), {});
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().message().starts_with("reading heartbeat response: ")) << dropped.error().message();
  EXPECT_TRUE(client_->Heartbeat(Context::Background(), {}).value().commands.empty());

  // A delay beyond the caller's deadline.
  Admin("POST", "/admin/faults", R"({"path":"/api/v1/agent/*","delay_ms":2000})");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto late = client_->Heartbeat(ctx, {});
  cancel();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded));
  // A status fault replaces the reply.
  Admin("POST", "/admin/faults",
        R"({"method":"POST","path":"/api/v1/agent/heartbeat","status":503,"body":"maintenance"})");
  EXPECT_EQ(client_->Heartbeat(Context::Background(), {}).error().message(), "heartbeat failed: HTTP 503: maintenance");

  // Unknown tokens are refused.
  client_->SetJWT("forged");
  EXPECT_TRUE(
      client_->Heartbeat(Context::Background(), {}).error().message().starts_with("heartbeat failed: HTTP 401"));
  // Five heartbeats were sent since enrollment in this test, so waiting for a count of five must
  // see at least that many.
  auto waited = Admin("GET", "/admin/requests/wait?path=/api/v1/agent/heartbeat&count=5&timeout_ms=100");
  EXPECT_GE(waited["requests"].size(), 5u);
}

// Small limits make eviction visible: room for three logged requests and two tokens.
TEST(SimLimits, RequestLogAndTokensAreBounded) {
  Options o;
  o.enroll_tokens = {"tok-1"};
  o.max_logged_requests = 3;
  o.max_tokens = 2;
  BrokerSim sim(o);
  auto port = sim.Start();
  ASSERT_TRUE(port.has_value()) << port.error().message();
  httplib::Client admin("127.0.0.1", *port);
  auto c = broker::Client::NewClient(sim.BaseURL(), "", "", log::Default());
  ASSERT_TRUE(c.has_value());
  auto enrolled = (*c)->Enroll(Context::Background(), {.token = "tok-1", .hw_id = "hw", .hostname = "h"});
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message();
  (*c)->SetJWT(enrolled->jwt);
  // Enrollment is seq 1 and the four heartbeats seq 2 to 5; with room for three, seqs 3 to 5
  // remain, oldest first.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*c)->Heartbeat(Context::Background(), {}).has_value());
  auto log = ParseJSON(admin.Get("/admin/requests")->body).value();
  ASSERT_EQ(log["requests"].size(), 3u);
  EXPECT_EQ(log["requests"][0]["seq"], 3);  // the oldest two are gone
  EXPECT_EQ(log["requests"][2]["seq"], 5);

  // Two more tokens: the enrollment's, the oldest, is forgotten.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(admin.Post("/admin/tokens", "{}", "application/json")->status, 200);
  auto refused = (*c)->Heartbeat(Context::Background(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("401"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace tq::brokersim
