// The update 1.0.0 -> 1.0.1 with the guard's built-in health gate (about two
// minutes): applied, the agent back on 1.0.1, the outcome reported once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/update_world.h"

namespace tq::testsupport {
namespace {

using ::testing::HasSubstr;

TEST(UpdateSlowE2E, NextReleaseIsAppliedAndReportedOnce) {
  UpdateWorld u;
  ASSERT_TRUE(u.setUp("")) << u.logs();
  ASSERT_TRUE(u.offer(BinDir() + "/next/tq-agent", "1.0.1"));
  ASSERT_TRUE(u.waitReport("applied", 240s)) << u.logs();
  EXPECT_THAT(u.currentVersion(), HasSubstr("version 1.0.1"));
  EXPECT_THAT(u.logs(), HasSubstr("guard: update applied and health-gate passed"));
  // A few more beats: the report is not sent again, and they come from 1.0.1.
  size_t seen = u.w.requests(kHeartbeat).size();
  ASSERT_TRUE(u.w.waitRequests(kHeartbeat, seen + 3, 20s));
  auto beats = u.w.requests(kHeartbeat);
  EXPECT_EQ(beats.back()["json"]["agent_version"], "1.0.1");
  int applied = 0;
  for (auto& r : u.reports()) applied += r["status"] == "applied";
  EXPECT_EQ(applied, 1);
  auto st = Json::parse(ReadFileOr(u.data() + "/update.json"), nullptr, false);
  ASSERT_FALSE(st.is_discarded());
  EXPECT_EQ(st["current_version"], "1.0.1");
  EXPECT_EQ(st["previous_version"], "1.0.0");
  EXPECT_FALSE(st.contains("last_report") && !st["last_report"].is_null());
}

}  // namespace
}  // namespace tq::testsupport
