/*
 * Unit tests for the enrollment file layer, run against a temporary root that stands in for the
 * agent's root. They check the JWT claim parser case by case, the exact text of encoded
 * credentials and its round trip, Load's error messages, the permissions and replacement behaviour
 * of saves, the config size bound and nesting limit, SaveIfCurrent's refusals, the marker protocol
 * and the bootstrap file. Each filesystem test builds a fresh platform with a fake service control
 * and creates its directories before running.
 */
#include "internal/enrollment/enrollment.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/crypto/crypto.h"
#include "internal/platform/service_control_fake.h"
#include "tests/support/temp_root.h"

namespace tq::enrollment {
namespace {

namespace fs = std::filesystem;

// The header and the literal "sig" signature are filler; instanceFromJWT reads only the middle
// segment, so any signature text works.
std::string jwt(const std::string& payloadJSON) {
  return crypto::Base64URLEncode(R"({"alg":"EdDSA"})") + "." + crypto::Base64URLEncode(payloadJSON) + ".sig";
}

TEST(InstanceFromJWT, Table) {
  struct Case {
    std::string token;
    bool ok;
    std::string value;
  };
  // Each row gives a token, whether the claim is ok, and the expected value; rows cover present,
  // absent, empty and non-string claims, non-object payloads, wrong segment counts, undecodable
  // text and padded or standard-alphabet payloads.
  const Case cases[] = {
      {jwt(R"({"sub":"a","aui":"inst-1"})"), true, "inst-1"},
      {jwt(R"({"sub":"a"})"), true, ""},
      {jwt(R"({"aui":""})"), true, ""},
      {jwt(R"({"aui":5})"), false, ""},
      {jwt(R"(["aui"])"), false, ""},
      {jwt("not json"), false, ""},
      {"a.b", false, ""},
      {"a.b.c.d", false, ""},
      {"x.!!!.y", false, ""},
      {"x." + crypto::Base64URLEncode(R"({"aui":"p"})") + "=.y", false, ""},  // padded
      {"x." + crypto::Base64Encode(R"({"aui":"p"})") + ".y", false, ""},      // standard alphabet with padding
  };
  for (const Case& c : cases) {
    InstanceClaim claim = instanceFromJWT(c.token);
    EXPECT_EQ(claim.ok, c.ok) << c.token;
    EXPECT_EQ(claim.value, c.value) << c.token;
  }
}

// With only the required fields set, the output has no update_instance_id, config, vm_id or
// policies, yet keeps config_revision at 0 and ends without a newline.
TEST(CredentialsEncoding, OrderIndentAndOmitEmpty) {
  Credentials c{.AgentID = "a1", .JWT = "t", .ServerURL = "https://b"};
  auto text = EncodeCredentials(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"agent_id\": \"a1\",\n  \"jwt\": \"t\",\n  \"server_url\": \"https://b\",\n"
            "  \"config_revision\": 0\n}");

  c.UpdateInstanceID = "u";
  c.ConfigRevision = 7;
  c.Config = nlohmann::ordered_json::parse(R"({"z":1,"a":{"k":[1,2]}})");
  c.VMID = "vm";
  c.AgentPolicies = nlohmann::ordered_json::parse(R"({"allow_service_restart":true})");
  // An empty object is dropped exactly as null is, so agent_update_policy does not appear below.
  c.AgentUpdatePolicy = nlohmann::ordered_json::object();  // empty: omitted
  text = EncodeCredentials(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "update_instance_id": "u",
  "agent_id": "a1",
  "jwt": "t",
  "server_url": "https://b",
  "config_revision": 7,
  "config": {
    "z": 1,
    "a": {
      "k": [
        1,
        2
      ]
    }
  },
  "vm_id": "vm",
  "agent_policies": {
    "allow_service_restart": true
  }
})");
  // Decoding the text must give back every field set above.
  auto back = DecodeCredentials(*text);
  ASSERT_TRUE(back);
  // The encoder dropped the empty object, so decoding yields null; setting it null here makes the
  // defaulted operator== compare like with like.
  c.AgentUpdatePolicy = nullptr;
  EXPECT_EQ(*back, c);

  // In order: a number for a string field, a fractional revision, a string for config, an array
  // for policies, a non-object top level and truncated text.
  for (const char* bad : {R"({"agent_id":1})", R"({"config_revision":1.5})", R"({"config":"x"})",
                          R"({"agent_policies":[]})", "[]", "{"}) {
    EXPECT_FALSE(DecodeCredentials(bad)) << bad;
  }
}

// UseRootAsAgentRoot moves the process-wide data directory under the temp root, so BootstrapPath
// and the default platform's paths land there.
class EnrollmentFS : public testsupport::TempRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRoot("tq-enroll"));
    UseRootAsAgentRoot();
    // An empty data-dir argument gives the platform's default data directory under the relocated
    // root.
    p_ = platform::NewPlatform({}, std::make_shared<platform::FakeServiceControl>());
    ASSERT_TRUE(p_->EnsureDirectories());
  }
  std::string credPath() const { return CredentialsPath(*p_); }

  std::shared_ptr<const platform::Platform> p_;
};

// Covers the missing file, an empty required field, a truncated file and how the token's claim
// decides UpdateInstanceID.
TEST_F(EnrollmentFS, LoadErrorsAndInstanceClaim) {
  auto c = Load(*p_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "credentials not found at " + credPath() + ": run 'tq-agent enroll' first");
  EXPECT_TRUE(Is(c.error(), ErrNotExist));

  // server_url is present but empty, which Load treats as missing.
  write(credPath(), R"({"agent_id":"a","jwt":"t","server_url":""})");
  c = Load(*p_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "invalid credentials at " + credPath() + ": missing required fields");

  // Truncated JSON fails decoding, and Load prefixes the error with "parsing credentials: ".
  write(credPath(), "{\"agent_id\":");
  c = Load(*p_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("parsing credentials: ")) << c.error().message();

  struct Case {
    std::string token;
    std::string instance;
  };
  // Each file stores "stored" as update_instance_id; the row names the value Load must report for
  // its token.
  const Case cases[] = {
      {jwt(R"({"aui":"from-token"})"), "from-token"},  // claim overrides the stored value
      {jwt(R"({"sub":"x"})"), ""},                     // no claim empties it
      {"a.b", "stored"},                               // two segments: kept
      {"a.%%%.c", "stored"},                           // undecodable payload: kept
  };
  for (const Case& k : cases) {
    // Written with plain nlohmann::json, whose member order differs from the encoder's; decoding
    // reads by key, so order does not matter.
    write(credPath(),
          nlohmann::json{
              {"update_instance_id", "stored"}, {"agent_id", "a"}, {"jwt", k.token}, {"server_url", "https://b"}}
              .dump());
    c = Load(*p_);
    ASSERT_TRUE(c) << c.error().what();
    EXPECT_EQ(c->UpdateInstanceID, k.instance) << k.token;
  }
}

// Removing the data directory forces the save to recreate it, which is how its 0700 bits get
// checked.
TEST_F(EnrollmentFS, SaveWritesPrivateIndentedFile) {
  fs::remove_all(p_->DataDir());
  Credentials c{.AgentID = "a1", .JWT = jwt(R"({"aui":"i1"})"), .ServerURL = "https://b"};
  ASSERT_TRUE(SaveRegistrationLocked(*p_, c));
  EXPECT_EQ(mode(p_->DataDir()), 0700u);
  EXPECT_EQ(mode(credPath()), 0600u);
  EXPECT_EQ(read(credPath()), *EncodeCredentials(c));
  // Confirms the two-space indentation of the file's first-level members.
  EXPECT_NE(read(credPath()).find("\n  \"agent_id\": \"a1\",\n"), std::string::npos);
  auto loaded = Load(*p_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->UpdateInstanceID, "i1");

  // An existing file with looser bits is narrowed again.
  fs::permissions(credPath(), fs::perms::all);
  // Permissions were opened to all bits just before; the save must bring them back to 0600.
  ASSERT_TRUE(SaveRegistrationLocked(*p_, c));
  EXPECT_EQ(mode(credPath()), 0600u);
}

// credentials.json is replaced, not rewritten in place: a link planted at
// its path is replaced rather than written through, nothing is left beside
// it, and a FIFO in its place is refused on load instead of hanging it.
TEST_F(EnrollmentFS, SaveReplacesTheFileAndLoadRefusesNonRegular) {
  // A symlink at credentials.json points at a file outside the data dir; the save must leave that
  // file's content alone and put a regular file at the path.
  const std::string victim = root_ + "/victim";
  write(victim, "untouched");
  fs::create_symlink(victim, credPath());
  Credentials c{.AgentID = "a1", .JWT = "t", .ServerURL = "https://b"};
  ASSERT_TRUE(SaveRegistrationLocked(*p_, c));
  EXPECT_EQ(read(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(credPath()));
  EXPECT_EQ(read(credPath()), *EncodeCredentials(c));
  // After a successful save no temp file may remain beside credentials.json.
  for (const auto& e : fs::directory_iterator(p_->DataDir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("credentials.json.")) << e.path();

  fs::remove(credPath());
  // A FIFO at the path would block a plain open; Load must refuse it with a "not a regular file"
  // error instead.
  ASSERT_EQ(::mkfifo(credPath().c_str(), 0600), 0);
  auto loaded = Load(*p_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "reading credentials: open " + credPath() + ": not a regular file");
  // A save puts a regular file back.
  ASSERT_TRUE(SaveRegistrationLocked(*p_, c));
  // The save after the FIFO was removed by the failed load check replaced it with a loadable
  // regular file.
  EXPECT_TRUE(Load(*p_));
}

// The broker's configuration document is opaque but bounded: an oversized
// one is refused before it reaches the file, and a deeply nested file fails
// to load with an error instead of crashing the reader.
TEST_F(EnrollmentFS, ConfigDocumentIsBounded) {
  Credentials c{.AgentID = "a1", .JWT = "t", .ServerURL = "https://b"};
  c.Config = nlohmann::ordered_json::object();
  // A blob of exactly kMaxConfigDocument characters plus 11 bytes of {"blob":""} makes the 1048587
  // in the expected message.
  c.Config["blob"] = std::string(kMaxConfigDocument, 'x');
  auto text = EncodeCredentials(c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "config document of 1048587 bytes exceeds the 1048576-byte limit");
  // The same refusal through the save path carries the "marshaling credentials" prefix and leaves
  // no file written.
  auto st = SaveRegistrationLocked(*p_, c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("marshaling credentials: config document of ")) << st.error().message();

  // 1048576 - 20 + 11 = 1048567 bytes compact, under the limit, so it saves and loads.
  c.Config["blob"] = std::string(kMaxConfigDocument - 20, 'x');
  ASSERT_TRUE(SaveRegistrationLocked(*p_, c));
  EXPECT_TRUE(Load(*p_));

  // 50000 nested {"k": objects inside config, closed by 50001 braces (one extra for the outer
  // object), must trip the parser's depth limit rather than exhaust the stack.
  std::string deep = R"({"agent_id":"a","jwt":"t","server_url":"u","config":)";
  for (int i = 0; i < 50000; ++i) deep += R"({"k":)";
  deep += "1" + std::string(50001, '}');
  write(credPath(), deep);
  auto loaded = Load(*p_);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("exceeded max depth"), std::string::npos) << loaded.error().message();
}

// Each refusal must leave the file byte for byte as before; only a write matching the on-disk
// agent and instance may succeed.
TEST_F(EnrollmentFS, SaveIfCurrentRefusalsLeaveFileUntouched) {
  Credentials onDisk{.AgentID = "a1", .JWT = jwt(R"({"aui":"i1"})"), .ServerURL = "https://b"};
  ASSERT_TRUE(SaveRegistrationLocked(*p_, onDisk));
  const std::string before = read(credPath());

  auto loaded = Load(*p_);
  ASSERT_TRUE(loaded);
  Credentials changed = *loaded;
  changed.ConfigRevision = 42;

  // Pending marker.
  write(MarkerPath(*p_), "");
  // The marker exists, so the write is refused before the file is even loaded.
  auto st = SaveIfCurrent(*p_, changed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "registration pending; refusing stale credentials write");
  EXPECT_EQ(read(credPath()), before);
  fs::remove(MarkerPath(*p_));

  struct Case {
    std::string name;
    Credentials record;
  };
  Credentials otherAgent = changed;
  otherAgent.AgentID = "a2";
  Credentials otherInstance = changed;
  // Same agent, but the new token's claim names instance i2 while the file's token says i1.
  otherInstance.JWT = jwt(R"({"aui":"i2"})");  // a new token whose claim names another instance
  Credentials noClaimStaleField = changed;
  // With a token that has no parsable claim, the stale stored field "old" becomes the expected
  // instance and mismatches i1.
  noClaimStaleField.JWT = "opaque";
  noClaimStaleField.UpdateInstanceID = "old";
  for (const Case& c : {Case{"agent id", otherAgent}, Case{"aui instance", otherInstance},
                        Case{"stored instance", noClaimStaleField}}) {
    st = SaveIfCurrent(*p_, c.record);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "registration changed; refusing stale credentials write") << c.name;
    EXPECT_EQ(read(credPath()), before) << c.name;
  }

  // Same agent and instance, no marker: the changed revision is written and reads back as 42.
  ASSERT_TRUE(SaveIfCurrent(*p_, changed));
  EXPECT_EQ(Load(*p_)->ConfigRevision, 42);

  // Nothing on disk: the load's error comes back unchanged.
  fs::remove(credPath());
  // With the file gone, Load's not-found error is returned unchanged, not replaced by a refusal.
  st = SaveIfCurrent(*p_, changed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("credentials not found at "));
}

// The marker exists with 0600 bits while the operation runs, goes away on success, stays after a
// failure, and blocks the operation when it cannot be created.
TEST_F(EnrollmentFS, IdentityLockMarkerProtocol) {
  EXPECT_FALSE(RegistrationPending(*p_));
  bool sawMarker = false;
  ASSERT_TRUE(WithIdentityLock(*p_, [&]() -> Status {
    sawMarker = RegistrationPending(*p_) && mode(MarkerPath(*p_)) == 0600u;
    return SaveRegistrationLocked(*p_, Credentials{.AgentID = "a", .JWT = "t", .ServerURL = "u"});
  }));
  EXPECT_TRUE(sawMarker);
  EXPECT_FALSE(RegistrationPending(*p_));

  const Error boom = Error::Sentinel("broker said no");
  // The sentinel error passes through unwrapped, so Is still matches it.
  auto st = WithIdentityLock(*p_, [&]() -> Status { return Fail(boom); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), boom));
  EXPECT_TRUE(RegistrationPending(*p_));  // a failed enrollment keeps the marker

  // The marker cannot be created: the operation never runs.
  fs::remove(MarkerPath(*p_));
  // This platform's data dir does not exist, so writing the marker fails before the operation
  // could run.
  auto broken = platform::NewPlatform(root_ + "/absent", std::make_shared<platform::FakeServiceControl>());
  bool ran = false;
  st = WithIdentityLock(*broken, [&]() -> Status {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  // A marker whose state cannot be read counts as pending.
  EXPECT_TRUE(RegistrationPending(*platform::NewPlatform(credPath(), nullptr)));
}

TEST_F(EnrollmentFS, Bootstrap) {
  // The bootstrap path follows the relocated system data dir, not the fixture platform.
  EXPECT_EQ(BootstrapPath(), root_ + "/var/lib/tq-agent/enrollment.json");
  auto b = LoadBootstrap();
  ASSERT_FALSE(b);
  // The read error comes back bare, with no "parsing" prefix, and still matches ErrNotExist.
  EXPECT_EQ(b.error().message(), "open " + BootstrapPath() + ": no such file or directory");
  EXPECT_TRUE(Is(b.error(), ErrNotExist));

  write(BootstrapPath(), R"({"enrollment_token":"tok","broker_url":""})");
  b = LoadBootstrap();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), BootstrapPath() + ": enrollment_token and broker_url are required");
  // A failed requirement check leaves the bootstrap file on disk.
  EXPECT_TRUE(fs::exists(BootstrapPath()));

  // A number for enrollment_token is a type fault, reported with the "parsing <path>: " prefix.
  write(BootstrapPath(), R"({"enrollment_token":7})");
  b = LoadBootstrap();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("parsing " + BootstrapPath() + ": ")) << b.error().message();

  BootstrapFile want{.BrokerIdentity = "id", .EnrollmentToken = "tok", .BrokerURL = "https://b", .BrokerCAPEM = "PEM"};
  write(BootstrapPath(), EncodeBootstrap(want));
  b = LoadBootstrap();
  ASSERT_TRUE(b) << b.error().what();
  EXPECT_EQ(b->BrokerIdentity, "id");
  EXPECT_EQ(b->EnrollmentToken, "tok");
  EXPECT_EQ(b->BrokerURL, "https://b");
  EXPECT_EQ(b->BrokerCAPEM, "PEM");
  // An empty CA text leaves no broker_ca_pem member in the encoded file.
  EXPECT_EQ(EncodeBootstrap({.EnrollmentToken = "t", .BrokerURL = "u"}).find("broker_ca_pem"), std::string::npos);

  ASSERT_TRUE(RemoveBootstrap());
  EXPECT_FALSE(fs::exists(BootstrapPath()));

  // The CA file goes into the platform's data dir with 0644 bits and its path is returned.
  auto ca = WriteBrokerCA(*p_, "-----BEGIN CERTIFICATE-----\n");
  ASSERT_TRUE(ca);
  EXPECT_EQ(*ca, p_->DataDir() + "/broker-ca.pem");
  EXPECT_EQ(mode(*ca), 0644u);
}

}  // namespace
}  // namespace tq::enrollment
