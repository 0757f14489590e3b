/*
 * Checks collectWith against fake readers with fixed byte counts, so unit conversion, volume
 * fallback and error wrapping can be asserted exactly. It then checks the Linux parsers on literal
 * /proc text. On Linux, it also checks that a real Collect gives figures in range.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

namespace tq::metrics {
namespace {

constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

// Memory is 1.5 of 4 GiB and disk is 0.9 of 100.5 GiB; "/missing" always fails with ENOENT.
Readers fakeReaders() {
  Readers r;
  r.cpu = [](std::chrono::nanoseconds) -> Result<std::vector<double>> { return std::vector<double>{12.5}; };
  r.memory = []() -> Result<Usage> { return Usage{3 * kGiB / 2, 4 * kGiB}; };
  r.disk = [](const std::string& p) -> Result<Usage> {
    if (p == "/missing") return Fail(Error::FromErrno(ENOENT, "statvfs", p));
    return Usage{9 * kGiB / 10, 100 * kGiB + kGiB / 2};
  };
  return r;
}

TEST(Collect, ConvertsWithIntegerDivisionAndFallsBackBetweenVolumes) {
  auto m = collectWith(fakeReaders(), {"/missing", "/"});
  ASSERT_TRUE(m) << m.error().message();
  // 1.5 GiB >> 20 gives 1536 MiB, while 0.9 GiB and 100.5 GiB round down to 0 and 100 GiB.
  EXPECT_EQ(*m, (SystemMetrics{12.5, 1536, 4096, 0, 100}));

  auto r = fakeReaders();
  r.cpu = [](std::chrono::nanoseconds) -> Result<std::vector<double>> { return std::vector<double>{}; };
  // An empty CPU sample is not an error; the figure stays 0.
  EXPECT_EQ(collectWith(r, {"/"})->cpu_percent, 0);
}

TEST(Collect, AnyFailureFailsTheSnapshot) {
  auto r = fakeReaders();
  // When every path fails, the error is the last path's, wrapped once.
  EXPECT_EQ(collectWith(r, {"/missing", "/missing"}).error().message(),
            "collecting disk metrics: statvfs /missing: no such file or directory");
  // Readers are broken from last to first. Because collectWith calls CPU before memory, each
  // assertion sees the earliest failing reader's error.
  r.memory = []() -> Result<Usage> { return Fail(Error("no meminfo")); };
  EXPECT_EQ(collectWith(r, {"/"}).error().message(), "collecting memory metrics: no meminfo");
  r.cpu = [](std::chrono::nanoseconds) -> Result<std::vector<double>> { return Fail(Error("no stat")); };
  EXPECT_EQ(collectWith(r, {"/"}).error().message(), "collecting CPU metrics: no stat");
}

TEST(LinuxReaders, ParsersAndTheRealSystem) {
  auto a = parseCPUTimes("cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 2 3\n");
  auto b = parseCPUTimes("cpu  200 0 200 1300 100 0 0 0 90 0\n");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->total, 1000u);  // guest columns are not counted twice
  EXPECT_EQ(a->idle, 800u);
  // From a to b, total grows 800 and idle 600, so 200/800 gives 25%.
  EXPECT_DOUBLE_EQ(cpuPercentBetween(*a, *b), 25.0);
  EXPECT_EQ(cpuPercentBetween(*a, *a), 0);
  EXPECT_FALSE(parseCPUTimes("intr 1 2"));

  auto mem = parseMemInfo("MemTotal:       4194304 kB\nMemFree:  1 kB\nMemAvailable:   2621440 kB\n");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->total, 4 * kGiB);
  EXPECT_EQ(mem->used, 3 * kGiB / 2);
  // MemAvailable is missing, so the parse fails.
  EXPECT_FALSE(parseMemInfo("MemTotal: 1 kB\n"));

#ifdef __linux__
  auto m = Collect();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_GE(m->cpu_percent, 0);
  EXPECT_LE(m->cpu_percent, 100);
  EXPECT_GT(m->memory_total_mb, 0);
  EXPECT_LE(m->memory_used_mb, m->memory_total_mb);
  EXPECT_GT(m->disk_total_gb, 0);
  EXPECT_LE(m->disk_used_gb, m->disk_total_gb);
  (void)kMiB;
#endif
}

}  // namespace
}  // namespace tq::metrics
