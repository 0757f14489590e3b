/*
 * Checks policy parsing against worked inputs: clamping and truncation of the heartbeat period,
 * resetting of unnamed fields, which boolean and level spellings are accepted, the toMap round
 * trip, and mapsEqual's text-form comparison.
 */
#include "internal/agent/policies.h"

#include <gtest/gtest.h>

namespace tq::agent {
namespace {

TEST(AgentPolicies, HeartbeatIntervalValues) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {R"({"heartbeat_interval_sec":5})", 10},     {R"({"heartbeat_interval_sec":"45"})", 45},
      {R"({"heartbeat_interval_sec":45.9})", 45},  {R"({"heartbeat_interval_sec":1000})", 300},
      {R"({"heartbeat_interval_sec":true})", 30},  {R"({"heartbeat_interval_sec":" -7x"})", 10},
      {R"({"heartbeat_interval_sec":"abc"})", 30}, {R"({"heartbeat_interval_sec":1e300})", 300},
      {R"({"heartbeat_interval_sec":null})", 30},  {R"({})", 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentPoliciesFromMap(JsonMap::parse(c.json)).heartbeatIntervalSec, c.want) << c.json;
  }
}

TEST(AgentPolicies, WholeMapReplacesEveryField) {
  // A map naming only the period resets every other field to its default.
  auto p = agentPoliciesFromMap(JsonMap::parse(R"({"heartbeat_interval_sec":5})"));
  AgentPolicies want;
  want.applied = true;
  want.heartbeatIntervalSec = 10;
  // The defaulted operator== compares every field, so any field not reset to its default fails
  // here.
  EXPECT_EQ(p, want);
  EXPECT_FALSE(p.allowDiagnostics);
  EXPECT_FALSE(p.allowServiceRestart);
  EXPECT_EQ(p.logLevel, "info");
}

TEST(AgentPolicies, BooleansAndLevels) {
  EXPECT_FALSE(agentPoliciesFromMap(JsonMap::parse(R"({"allow_diagnostics":"yes"})")).allowDiagnostics);
  EXPECT_TRUE(agentPoliciesFromMap(JsonMap::parse(R"({"allow_diagnostics":"true"})")).allowDiagnostics);
  EXPECT_TRUE(agentPoliciesFromMap(JsonMap::parse(R"({"allow_service_restart":true})")).allowServiceRestart);
  // 1 is not a boolean, so this passes because allowLogoff defaults to true, not because 1 is
  // read.
  EXPECT_TRUE(agentPoliciesFromMap(JsonMap::parse(R"({"allow_logoff":1})")).allowLogoff);
  EXPECT_FALSE(agentPoliciesFromMap(JsonMap::parse(R"({"metrics_enabled":"false"})")).metricsEnabled);
  EXPECT_EQ(agentPoliciesFromMap(JsonMap::parse(R"({"log_level":"WARN"})")).logLevel, "info");
  EXPECT_EQ(agentPoliciesFromMap(JsonMap::parse(R"({"log_level":"warn"})")).logLevel, "warn");
  EXPECT_EQ(agentPoliciesFromMap(JsonMap::parse(R"({"log_level":3})")).logLevel, "info");
}

TEST(AgentPolicies, ToMapRoundTrips) {
  AgentPolicies p;
  // applied must be set because parsing always sets it, and the comparison below includes it.
  p.applied = true;
  p.heartbeatIntervalSec = 120;
  p.logLevel = "debug";
  p.allowDiagnostics = true;
  auto m = p.toMap();
  EXPECT_EQ(m.size(), 8u);
  EXPECT_EQ(agentPoliciesFromMap(m), p);
}

TEST(AgentPolicies, MapsEqualByTextForm) {
  auto a = JsonMap::parse(R"({"x":45,"y":true,"z":"s"})");
  // 45.0 prints as "45", and the key order differs, yet the maps match.
  EXPECT_TRUE(mapsEqual(a, JsonMap::parse(R"({"z":"s","y":true,"x":45.0})")));
  EXPECT_TRUE(mapsEqual(a, JsonMap::parse(R"({"x":"45","y":"true","z":"s"})")));
  // 45.5 prints as "45.5", so it differs. The next two cases fail on size and on a missing key.
  EXPECT_FALSE(mapsEqual(a, JsonMap::parse(R"({"x":45.5,"y":true,"z":"s"})")));
  EXPECT_FALSE(mapsEqual(a, JsonMap::parse(R"({"x":45,"y":true})")));
  EXPECT_FALSE(mapsEqual(a, JsonMap::parse(R"({"x":45,"y":true,"w":"s"})")));
}

}  // namespace
}  // namespace tq::agent
