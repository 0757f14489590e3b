// The update check against an in-memory release source: declines, every
// refusal of a bad release, and that a refused download leaves nothing in
// the versions store.
#include "internal/updater/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/crypto/crypto.h"
#include "tests/support/release_fakes.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_root.h"

namespace tq::updater {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadText;

using testsupport::FakeRelease;
using testsupport::FakeReleaseSource;
using testsupport::MemBody;

// Fixture: a fake source serving 5000 'x' bytes described as 1.1.0, and updaters at 1.0.0 whose
// versions dir and state store both live in one temp dir.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = std::make_shared<FakeReleaseSource>();
    setBinary(std::string(5000, 'x'));
  }
  // Recomputes sha_ so offer() keeps matching the binary. Tests that spoil r.binary directly leave
  // sha_, and the descriptor built here, at the old values.
  void setBinary(std::string bin) {
    src_->r.binary = std::move(bin);
    sha_ = crypto::HexEncode(crypto::Sha256(src_->r.binary));
    src_->r.describe("1.1.0");
  }
  // An offer consistent with the fake descriptor: same version, digest and size.
  broker::AvailableUpdate offer() const {
    broker::AvailableUpdate o;
    o.request_id = "req-1";
    o.release_id = "rel-1";
    o.version = "1.1.0";
    o.sha256 = sha_;
    o.size = static_cast<int64_t>(src_->r.binary.size());
    return o;
  }
  // Each call builds a new Updater over the same state directory, so state written by a test is
  // seen by later checks.
  Updater updater(DownloadLimits limits = {}) {
    UpdaterOptions o;
    o.versionsDir = versions();
    o.binaryName = "tq-agent";
    o.client = src_;
    o.state = NewStateStore(dir_.path().string());
    o.currentVersion = "1.0.0";
    o.limits = limits;
    return Updater(std::move(o));
  }
  std::string versions() const { return dir_.path().string() + "/versions"; }
  std::string staged() const { return versions() + "/1.1.0/tq-agent"; }
  // Policy "managed" with a 1440-minute window, so withinWindow passes at any time of day.
  Result<StagedUpdate> check(Updater& u, std::optional<broker::AvailableUpdate> o) {
    return u.Check(Context::Background(), o, std::chrono::system_clock::now(), {"managed", "stable", 0, 1440});
  }

  testsupport::TempDir dir_;
  std::shared_ptr<FakeReleaseSource> src_;
  std::string sha_;
};

TEST_F(UpdaterTest, StagesAVerifiedReleaseAndReusesItWhileItStillHashes) {
  auto u = updater();
  auto s = check(u, offer());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Path, staged());
  EXPECT_EQ(s->SHA256, sha_);
  EXPECT_EQ(s->FromVersion, "1.0.0");
  EXPECT_EQ(ReadText(staged()), src_->r.binary);
  EXPECT_EQ(testsupport::FileMode(staged()), 0755u);

  // Recorded as the orchestration does, with the digest in upper case: the
  // same offer is answered from disk.
  ASSERT_TRUE(NewStateStore(dir_.path().string()).Update([&](State& st) {
    st.StagedRequestID = "req-1";
    st.StagedReleaseID = "rel-1";
    st.StagedVersion = "1.1.0";
    st.StagedPath = s->Path;
    st.StagedSHA256 = s->SHA256;
    // Upper-cases the recorded digest to show that reuse compares digests without regard to letter
    // case.
    for (char& ch : st.StagedSHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    st.StagedSize = s->Size;
    return Ok();
  }));
  auto again = check(u, offer());
  ASSERT_TRUE(again);
  // One download in total: the second check was answered from the staged file.
  EXPECT_EQ(src_->downloads.load(), 1);
  // An altered file is downloaded again.
  testsupport::WriteText(staged(), std::string(5000, 'y'));
  // A same-size file of 'y' bytes fails the rehash, so the release is downloaded again and the
  // rename puts the original bytes back.
  ASSERT_TRUE(check(u, offer()));
  EXPECT_EQ(src_->downloads.load(), 2);
  EXPECT_EQ(ReadText(staged()), src_->r.binary);
}

// Covers no offer, an older version, the same version, the "disabled" mode and a pending report;
// none of them may download.
TEST_F(UpdaterTest, DeclinesWithoutDownloading) {
  auto u = updater();
  auto old = offer();
  old.version = "0.9.0";
  auto same = offer();
  same.version = "1.0.0";
  for (auto& o : {std::optional<broker::AvailableUpdate>(), std::optional(old), std::optional(same)}) {
    auto r = check(u, o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrNoApplicableUpdate)) << r.error().message();
  }
  auto disabled = u.Check(Context::Background(), offer(), std::chrono::system_clock::now(), {"disabled", "", 0, 0});
  EXPECT_TRUE(!disabled && Is(disabled.error(), ErrNoApplicableUpdate));
  // An outcome not yet delivered holds every new update back.
  ASSERT_TRUE(NewStateStore(dir_.path().string()).Update([](State& s) {
    // An empty Report is enough, because Check only tests that LastReport is set.
    s.LastReport = Report{};
    return Ok();
  }));
  auto held = check(u, offer());
  EXPECT_TRUE(!held && Is(held.error(), ErrNoApplicableUpdate));
  EXPECT_EQ(src_->downloads.load(), 0);
}

// Each case spoils either the fake release or the offer; want is a substring of the error text,
// and nothing may remain at the final or .tmp path.
TEST_F(UpdaterTest, RefusesBadReleasesAndLeavesNothingStaged) {
  struct Case {
    const char* name;
    std::function<void(FakeRelease&, broker::AvailableUpdate&)> spoil;
    std::string want;
  };
  std::vector<Case> cases = {
      {"size of the wrong type", [](FakeRelease& r, auto&) { r.descriptor["size"] = "5000"; },
       "parsing signed descriptor: "},
      {"sha256 of the wrong type", [](FakeRelease& r, auto&) { r.descriptor["sha256"] = 7; },
       "parsing signed descriptor: "},
      {"descriptor not an object", [](FakeRelease& r, auto&) { r.descriptor = OrderedJson::array(); },
       "parsing signed descriptor: "},
      {"incomplete", [](FakeRelease& r, auto&) { r.descriptor.erase("sha256"); },
       "signed descriptor is incomplete (version/sha256/size)"},
      {"version differs", [](FakeRelease& r, auto&) { r.descriptor["version"] = "v1.1.0"; },
       "descriptor version \"v1.1.0\" does not match offered version \"1.1.0\""},
      {"too old for the descriptor's minimum", [](FakeRelease& r, auto&) { r.descriptor["min_version"] = "1.0.5"; },
       "signed release compatibility: "},
      {"size differs from the offer", [](FakeRelease&, broker::AvailableUpdate& o) { o.size += 1; },
       "signed artifact does not match offered hash/size"},
      {"sig_alg differs", [](FakeRelease& r, auto&) { r.descriptor["sig_alg"] = "rsa"; },
       "descriptor sig_alg \"rsa\" does not match envelope alg \"ed25519\""},
      {"bad signature", [](FakeRelease& r, auto&) { r.sig = std::string(86, 'A') + "=="; },
       "verifying release signature (alg=ed25519): binsig: signature verification failed"},
      {"gost", [](FakeRelease& r, auto&) { r.alg = "gost-34.10-2012"; },
       "verifying release signature (alg=gost-34.10-2012): binsig: signature algorithm not implemented"},
      {"binary larger than announced", [](FakeRelease& r, auto&) { r.binary += "extra"; },
       "staged binary size 5005 does not match descriptor size 5000"},
      {"binary one byte short", [](FakeRelease& r, auto&) { r.binary.pop_back(); },
       "staged binary size 4999 does not match descriptor size 5000"},
      {"binary altered", [](FakeRelease& r, auto&) { r.binary[10] = 'z'; }, "staged binary sha256 mismatch: got "},
      {"download cut in the middle",
       [](FakeRelease& r, auto&) {
         // The body fails after 2500 of the 5000 bytes.
         r.end = MemBody::End::kError;
         r.cutAt = 2500;
       },
       "streaming staged binary: unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs SetUp again for a fresh fake source per case. The temp dir is shared, which is why each
    // case must leave nothing staged.
    SetUp();
    auto o = offer();
    c.spoil(src_->r, o);
    auto u = updater();
    auto r = check(u, o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(staged()));
    EXPECT_FALSE(std::filesystem::exists(staged() + ".tmp"));
  }
}

// The body hangs after 1000 bytes. The 5 s bound is well below the default overall limit (60 s,
// since 5000 bytes add 0 s), so only the 200 ms stall watcher can end it in time.
TEST_F(UpdaterTest, StalledDownloadEndsAtTheStallLimit) {
  src_->r.end = MemBody::End::kHang;
  src_->r.cutAt = 1000;
  auto u = updater({.stall = 200ms});
  auto begin = std::chrono::steady_clock::now();
  auto r = check(u, offer());
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_NE(r.error().message().find("streaming staged binary: no data for 200ms"), std::string::npos)
      << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(staged() + ".tmp"));
}

TEST(DownloadLimitsTest, OverallLimitScalesWithSizeUpToTheCap) {
  DownloadLimits l;
  EXPECT_EQ(l.overall(0), std::chrono::seconds(60));
  // 3 << 20 is 3145728 bytes; divided by 32768 B/s that is 96 s, on top of the 60 s base.
  EXPECT_EQ(l.overall(3 << 20), std::chrono::seconds(60 + 96));
  // 2^40 bytes would add 33554432 s, so the 15-minute cap applies.
  EXPECT_EQ(l.overall(int64_t{1} << 40), std::chrono::minutes(15));
}

}  // namespace
}  // namespace tq::updater
