#include "internal/ssodelivery/ssodelivery.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/ssodelivery/artifacts.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace tq::ssodelivery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Root : public testsupport::TempRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRoot("sso"));
    UseRootAsAgentRoot();
  }
};

class FakeFetcher final : public JWKSFetcher {
 public:
  Result<std::string> FetchJWKS(const Context&) override {
    ++calls;
    if (fail) return Fail("jwks fetch failed: HTTP 503: down");
    return doc;
  }
  int calls = 0;
  bool fail = false;
  std::string doc = R"({"keys":[{"kid":"k1","kty":"OKP"}]})";
};

TEST_F(Root, WriteVMID) {
  auto path = VMIDFilePath();
  EXPECT_EQ(path, root_ + "/opt/veltano/service/vmid");
  ASSERT_EQ(WriteVMID("  \n").value(), false);
  EXPECT_FALSE(Exists(path));
  ASSERT_EQ(WriteVMID(" vm-1 \n").value(), true);
  EXPECT_EQ(*ReadFile(path), "vm-1\n");
  EXPECT_EQ(mode(path), 0644u);
  ASSERT_TRUE(WriteFileInPlace(path, "vm-1", 0644));  // bare id on disk
  ASSERT_EQ(WriteVMID("vm-1\n").value(), false);
  EXPECT_EQ(*ReadFile(path), "vm-1");
  ASSERT_EQ(WriteVMID("").value(), false);
  EXPECT_EQ(*ReadFile(path), "vm-1");
  ASSERT_EQ(WriteVMID("vm-2").value(), true);
  EXPECT_EQ(*ReadFile(path), "vm-2\n");
}

TEST(SSODelivery, PrimaryKidAndPeriod) {
  EXPECT_EQ(primaryKid(R"({"keys":[{"kid":"a"},{"kid":"b"}]})"), "a");
  EXPECT_EQ(primaryKid(R"({"keys":[]})"), "");
  EXPECT_EQ(primaryKid(R"({"other":1})"), "");
  EXPECT_EQ(primaryKid(R"({"keys":[{"kty":"OKP"}]})"), "");
  EXPECT_EQ(primaryKid("not json"), "");
  EXPECT_EQ(Deliverer(nullptr, 59s).refreshEvery(), 30min);
  EXPECT_EQ(Deliverer(nullptr, 60s).refreshEvery(), 60s);
}

TEST_F(Root, EnsureJWKSCacheLifecycle) {
  auto f = std::make_shared<FakeFetcher>();
  Deliverer d(f, 30min);
  auto now = Deliverer::Clock::now();
  d.setClock([&] { return now; });
  auto ctx = Context::Background();
  const auto path = JWKSFilePath();

  ASSERT_TRUE(d.EnsureJWKS(ctx, false));  // never refreshed: fetches
  EXPECT_EQ(f->calls, 1);
  EXPECT_EQ(*ReadFile(path), f->doc);
  EXPECT_FALSE(d.KidChanged("k1"));
  EXPECT_TRUE(d.KidChanged("k2"));
  EXPECT_FALSE(d.KidChanged(""));

  ASSERT_TRUE(d.EnsureJWKS(ctx, false));  // fresh: no call
  EXPECT_EQ(f->calls, 1);

  fs::remove(path);  // deleted by someone: fetches again within the period
  ASSERT_TRUE(d.EnsureJWKS(ctx, false));
  EXPECT_EQ(f->calls, 2);
  EXPECT_TRUE(Exists(path));

  // Stale, same kid, file present: only the timestamp moves.
  ASSERT_TRUE(WriteFileInPlace(path, "marker", 0644));
  now += 31min;
  ASSERT_TRUE(d.EnsureJWKS(ctx, false));
  EXPECT_EQ(f->calls, 3);
  EXPECT_EQ(*ReadFile(path), "marker");
  // Forced with the same kid rewrites.
  ASSERT_TRUE(d.EnsureJWKS(ctx, true));
  EXPECT_EQ(*ReadFile(path), f->doc);

  // A failing fetch keeps the file and returns the error.
  f->fail = true;
  auto st = d.EnsureJWKS(ctx, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "jwks fetch failed: HTTP 503: down");
  EXPECT_EQ(*ReadFile(path), f->doc);
}

TEST_F(Root, WriteFailureNamesThePath) {
  // A file where the directory should be makes the write fail.
  ASSERT_TRUE(MkdirAll(root_ + "/opt/veltano/service", 0755));
  ASSERT_TRUE(WriteFileInPlace(root_ + "/opt/veltano/service/sso", "x", 0644));
  auto f = std::make_shared<FakeFetcher>();
  Deliverer d(f, 30min);
  auto st = d.EnsureJWKS(Context::Background(), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("writing jwks cache " + JWKSFilePath() + ": creating dir ", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(d.KidChanged("k1"));  // nothing recorded
}

// The running agent's delivery: a new vm id is persisted and written once,
// the key set is fetched when stale or when the broker's kid changes.
TEST_F(Root, ArtifactDeliveryAfterHeartbeat) {
  auto f = std::make_shared<FakeFetcher>();
  auto logs = std::make_shared<log::Capture>();
  std::vector<std::string> persisted;
  ArtifactDelivery d(f, log::Logger(log::NewTextHandler(logs, {std::make_shared<log::LevelVar>(log::Level::Debug)})),
                     [&](const std::string& vm) { persisted.push_back(vm); });
  auto ctx = Context::Background();
  d.AfterHeartbeat(ctx, "vm-1", "k1");
  d.AfterHeartbeat(ctx, "vm-1", "k1");
  d.AfterHeartbeat(ctx, "", "k1");
  EXPECT_EQ(persisted, std::vector<std::string>{"vm-1"});
  EXPECT_EQ(*ReadFile(VMIDFilePath()), "vm-1\n");
  EXPECT_EQ(f->calls, 1);  // fresh cache, same kid
  EXPECT_EQ(logs->count("SSO S2a: vmid delivered to VM"), 1u);
  d.AfterHeartbeat(ctx, "vm-1", "k2");
  EXPECT_EQ(f->calls, 2);
  EXPECT_TRUE(logs->contains("SSO S2a: forced JWKS refresh on signing-key rotation"));
  // A padded id is the same id: the file and the credentials agree on it.
  d.AfterHeartbeat(ctx, " vm-1\n", "k2");
  d.AfterHeartbeat(ctx, "\tvm-2 \n", "k2");
  EXPECT_EQ(persisted, (std::vector<std::string>{"vm-1", "vm-2"}));
  EXPECT_EQ(*ReadFile(VMIDFilePath()), "vm-2\n");
}

// credentials.json gets the id as the vmid file has it.
TEST(SSODelivery, PersistVMIDIntoTrims) {
  struct MemStore {
    struct MemCreds {
      std::string VMID;
    } c;
    int saves = 0;
    Result<MemCreds> Load() { return c; }
    Status SaveIfCurrent(const MemCreds& n) {
      ++saves;
      c = n;
      return Ok();
    }
  } s;
  PersistVMIDInto(s, "  vm-7 \n", log::Default());
  EXPECT_EQ(s.c.VMID, "vm-7");
  PersistVMIDInto(s, "vm-7", log::Default());
  PersistVMIDInto(s, " \n", log::Default());
  EXPECT_EQ(s.saves, 1);
  EXPECT_EQ(s.c.VMID, "vm-7");
}

// Right after enrollment the key set is always fetched; failures only log.
TEST_F(Root, ArtifactDeliveryAfterEnroll) {
  auto f = std::make_shared<FakeFetcher>();
  f->fail = true;
  auto logs = std::make_shared<log::Capture>();
  ArtifactDelivery d(f, log::Logger(log::NewTextHandler(logs, {})));
  d.AfterEnroll(Context::Background(), "vm-9");
  EXPECT_EQ(*ReadFile(VMIDFilePath()), "vm-9\n");
  EXPECT_EQ(f->calls, 1);
  EXPECT_TRUE(logs->contains("SSO S2a: wrote vmid file"));
  EXPECT_TRUE(logs->contains("SSO S2a: fetching JWKS cache failed (heartbeat will retry)"));
}

}  // namespace
}  // namespace tq::ssodelivery
