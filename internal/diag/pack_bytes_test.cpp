// The packed bundle's exact bytes, checked by both builds against the same
// figures: Linux and Windows write the same archive for the same bundle.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/diag/archive.h"
#include "internal/diag/deliver.h"
#include "internal/diag/redact.h"
#include "tests/support/temp_root.h"

namespace tq::diag {
namespace {

uint64_t fnv1a(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Masked text, a pax name, a large body and names that sort apart from
// their order of adding.
Bundle fixedBundle() {
  Bundle b;
  b.Manifest.bundle_id = "b-fixed";
  b.Manifest.os = "windows";
  b.Manifest.agent_version = "1.0.0";
  b.Manifest.collected_at = SysTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  b.Manifest.since_hours = 24;
  b.Manifest.truncated = {"logs/agent/big.log (per-file cap)"};
  Redactor masker;
  std::string log = masker.Redact(
      "2026-01-01 start\nAuthorization: Bearer AAAAbbbbCCCCdddd1234 keep\npassword=Hunter2Secret keep\n"
      "postgres://admin:DbPassw0rd@db.local/x keep\n");
  b.Redactions = masker.count();
  b.Manifest.redactions = b.Redactions;
  EXPECT_TRUE(b.add("logs/z.log", log));
  EXPECT_TRUE(b.add("config/server.conf", "a=1\r\nb=2\r\n"));
  EXPECT_TRUE(b.add("logs/\xd0\xb6\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb.log", "cyrillic\n"));
  std::string big;
  for (int i = 0; i < 20000; ++i) big += fmt::format("line {} of a long log\n", i);
  EXPECT_TRUE(b.add("logs/agent/big.log", big));
  EXPECT_TRUE(b.add("logs/" + std::string(150, 'a') + ".log", "long\n"));
  return b;
}

TEST(PackBytes, SameArchiveOnEveryBuild) {
  Bundle b = fixedBundle();
  EXPECT_EQ(b.Redactions, 3);
  std::string archive;
  auto w = newTarGzWriter([&](std::string_view d) {
    archive.append(d);
    return Status{};
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE(writeArchive(**w, b));
  // The same bytes land in the packed file.
  testsupport::TempDir tmp;
  auto packed = PackToFile(b, tmp.path().string());
  ASSERT_TRUE(packed) << packed.error().message();
  auto onDisk = ReadFile(packed->path);
  ASSERT_TRUE(onDisk);
  EXPECT_TRUE(*onDisk == archive);
  EXPECT_EQ(archive.size(), 53641u);
  EXPECT_EQ(fmt::format("{:016x}", fnv1a(archive)), "bf17a1423d806034");
}

}  // namespace
}  // namespace tq::diag
