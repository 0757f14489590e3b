/*
 * Runs the real Windows readers through Collect and checks that each figure is in range. It also
 * checks that the disk reader fails for a volume that cannot exist.
 */
#include <gtest/gtest.h>

#include "internal/metrics/metrics.h"

namespace tq::metrics {
namespace {

TEST(WindowsReaders, TheRealSystem) {
  auto m = Collect();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_GE(m->cpu_percent, 0);
  EXPECT_LE(m->cpu_percent, 100);
  EXPECT_GT(m->memory_total_mb, 0);
  EXPECT_LE(m->memory_used_mb, m->memory_total_mb);
  EXPECT_GT(m->disk_total_gb, 0);
  EXPECT_LE(m->disk_used_gb, m->disk_total_gb);

  auto missing = systemReaders().disk("Q:\\no\\such\\volume");
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace tq::metrics
