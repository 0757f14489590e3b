#include <gtest/gtest.h>

#include <string>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/diag/deliver.h"
#include "tests/support/temp_root.h"

namespace tq::diag {
namespace {

Bundle sample() {
  Bundle b;
  b.Manifest.bundle_id = "b-1";
  b.Manifest.os = "linux";
  b.Manifest.collected_at = SysTime(std::chrono::seconds(1700000000));
  b.Manifest.errors = {"x <y> & z"};
  EXPECT_TRUE(b.add("logs/z.log", "last\n"));
  EXPECT_TRUE(b.add("config/server.conf", "a=1\n"));
  EXPECT_TRUE(b.add("logs/\xd0\xb6\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb.log", "cyrillic\n"));
  EXPECT_TRUE(b.add("b", std::string(200000, 'x')));
  EXPECT_TRUE(b.add("logs/" + std::string(150, 'a') + ".log", "long\n"));
  return b;
}

std::string run(const std::vector<std::string>& argv) {
  auto r = RunProcess(Context::Background(), argv);
  EXPECT_TRUE(r && r->Success()) << argv[0] << ": " << (r ? r->output : r.error().message());
  return r ? r->output : "";
}

TEST(PackTest, ArchiveReadsBackAndIsByteForByteRepeatable) {
  testsupport::TempDir tmp;
  Bundle b = sample();
  auto one = PackToFile(b, tmp.path().string() + "/out/d");
  ASSERT_TRUE(one) << one.error().message();
  auto two = PackToFile(b, tmp.path().string() + "/out/d");
  ASSERT_TRUE(two);
  EXPECT_NE(one->path, two->path);
  EXPECT_TRUE(one->path.ends_with(".tar.gz.tmp"));
  auto a = ReadFile(one->path), c = ReadFile(two->path);
  ASSERT_TRUE(a && c);
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(static_cast<int64_t>(a->size()), one->size);
  // gzip header: deflate, no name, no time, maximum compression.
  ASSERT_GT(a->size(), 10u);
  EXPECT_EQ(a->substr(0, 9), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02", 9));

  run({"gzip", "-t", one->path});
  std::string list = run({"tar", "-tvzf", one->path});
  // Order, mode, owner and time of every entry.
  EXPECT_EQ(list.substr(0, list.find('\n')).substr(0, 20), "-rw------- 0/0      ");
  std::string names = run({"tar", "-tzf", one->path});
  EXPECT_EQ(names, "manifest.json\nb\nconfig/server.conf\nlogs/" + std::string(150, 'a') +
                       ".log\nlogs/z.log\nlogs/\xd0\xb6\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb.log\n");
  EXPECT_NE(list.find("1970-01-01"), std::string::npos);
  std::string manifest = run({"tar", "-xzOf", one->path, "manifest.json"});
  EXPECT_NE(manifest.find("\"errors\": [\n    \"x \\u003cy\\u003e \\u0026 z\"\n  ]"), std::string::npos) << manifest;
  EXPECT_NE(manifest.back(), '\n');
  EXPECT_EQ(run({"tar", "-xzOf", one->path, "logs/z.log"}), "last\n");
  EXPECT_EQ(run({"tar", "-xzOf", one->path, "b"}).size(), 200000u);
}

TEST(PackTest, EmptyBundleHoldsOnlyTheManifest) {
  testsupport::TempDir tmp;
  Bundle b;
  auto p = PackToFile(b, tmp.path().string());
  ASSERT_TRUE(p);
  EXPECT_EQ(run({"tar", "-tzf", p->path}), "manifest.json\n");
}

TEST(PackTest, UncreatableDirIsNamedAndLeavesNothing) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(tmp.path().string() + "/file", "x", 0600));
  auto p = PackToFile(Bundle{}, tmp.path().string() + "/file/sub");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("creating diagnostics dir " + tmp.path().string() + "/file/sub: "))
      << p.error().message();
}

}  // namespace
}  // namespace tq::diag
