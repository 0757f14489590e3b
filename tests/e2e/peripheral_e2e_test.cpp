// Peripheral policies from the broker reconciled into the streaming
// service's policy table: the real tq-agent against tq-broker-sim and
// tq-service-sim.
#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/world.h"

namespace tq::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Enrolls with the broker sim's accepted token so the agent can send heartbeats. Callers wrap it
// in ASSERT_NO_FATAL_FAILURE because a failed ASSERT inside a void helper only returns from the
// helper.
void enrollAgent(const World& w) {
  auto r = RunAgentCommand(
      w.root, {"enroll", "--config", w.root.configPath(), "--server", w.broker.url(), "--token", "tok-good-1"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

// The service's table as "clipboard:<mode>" / "usb:<class>" words.
std::vector<std::string> serviceTable(const World& w) {
  std::vector<std::string> out;
  auto list = w.service.Call("GET", "/_admin/policies");
  // A failed call or a non-array reply gives an empty table, and the tests also read an empty
  // table as "no policies left".
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list) {
    std::string t = e.value("type", "");
    // USB entries are keyed by their numeric device_class, so {"type":"usb","device_class":8}
    // becomes "usb:8". Every other type uses its mode string, so a clipboard entry in
    // host_to_guest becomes "clipboard:host_to_guest".
    out.push_back(t + ":" + (t == "usb" ? std::to_string(e.value("device_class", 0)) : e.value("mode", "")));
  }
  return out;
}

// Sequence numbers of the heartbeats that acknowledged `doc`.
std::vector<int64_t> acksOf(const World& w, const Json& doc) {
  std::vector<int64_t> out;
  for (auto& r : w.requests(kHeartbeat)) {
    const Json& hb = r["json"];
    // Matches by whole-document JSON equality, so a beat that acknowledges a different policy doc,
    // or that has no applied member, is not counted.
    if (hb.is_object() && hb.contains("applied_peripheral_policies") && hb["applied_peripheral_policies"] == doc) {
      out.push_back(r["seq"].get<int64_t>());
    }
  }
  return out;
}

size_t policyCalls(const World& w, const std::string& endpoint) {
  auto calls = w.service.Call("GET", "/_admin/calls?endpoint=" + endpoint);
  // Counts the calls the service sim recorded for one endpoint; a failed admin call or a non-array
  // reply counts as 0.
  return calls && calls->is_array() ? calls->size() : 0;
}

TEST(PeripheralE2E, PolicyChangeReachesTheServiceAndIsAcknowledgedInALaterHeartbeat) {
  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  ASSERT_NO_FATAL_FAILURE(enrollAgent(w));
  // The service already holds a stale mode and a class that is no longer wanted.
  w.service.Call(
      "PUT", "/_admin/policies",
      Json::array({{{"type", "clipboard"}, {"mode", "host_to_guest"}}, {{"type", "usb"}, {"device_class", 7}}}));
  // The wanted state differs from the seeded one in both ways: the clipboard mode changes, class 7
  // must be removed, and classes 8 and 3 must be added.
  Json first = {{"clipboard_mode", "block_all"}, {"usb_blocked_classes", {8, 3}}};
  ASSERT_TRUE(w.broker.Call("PATCH", "/admin/heartbeat/base", {{"peripheral_policies", first}}));
  auto agent = w.startAgent();

  ASSERT_TRUE(WaitUntil([&] { return !acksOf(w, first).empty(); }, 10s)) << w.agentLogs();
  EXPECT_THAT(serviceTable(w), UnorderedElementsAre("clipboard:block_all", "usb:3", "usb:8"));
  // The first beat cannot acknowledge what only its reply brought.
  auto beats = w.requests(kHeartbeat);
  ASSERT_FALSE(beats.empty());
  EXPECT_FALSE(beats.front()["json"].contains("applied_peripheral_policies"));
  // The first beat's seq comes before the first ack's seq, which shows the policy arrived in a
  // reply and was acknowledged on a later beat.
  EXPECT_LT(beats.front()["seq"].get<int64_t>(), acksOf(w, first).front());
  auto logs = w.agentLogs();
  EXPECT_THAT(logs, HasSubstr("stale clipboard policy removed"));
  EXPECT_THAT(logs, HasSubstr("USB class unblocked"));

  // The broker keeps sending it: acknowledged again, with no further calls.
  size_t adds = policyCalls(w, "policy_add");
  // Three acks of the same doc means at least two more beats that carried the unchanged doc.
  ASSERT_TRUE(WaitUntil([&] { return acksOf(w, first).size() >= 3; }, 10s));
  EXPECT_EQ(policyCalls(w, "policy_add"), adds);

  // general_allow_all with an empty class list expects an empty table, so the agent must remove
  // every entry it added for the first doc.
  Json second = {{"clipboard_mode", "general_allow_all"}, {"usb_blocked_classes", Json::array()}};
  ASSERT_TRUE(w.broker.Call("PATCH", "/admin/heartbeat/base", {{"peripheral_policies", second}}));
  ASSERT_TRUE(WaitUntil([&] { return !acksOf(w, second).empty(); }, 10s)) << w.agentLogs();
  EXPECT_TRUE(serviceTable(w).empty());

  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
  // A SIGTERM shutdown must end with exit code 0 within 10 s.
  EXPECT_EQ(agent->Wait(10s), std::optional<int>(0));
}

TEST(PeripheralE2E, RefusingServiceIsRetriedEachBeatAndTheAckWaits) {
  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  ASSERT_NO_FATAL_FAILURE(enrollAgent(w));
  // The test expects this fault to keep answering 500 to every policy_add until the faults are
  // deleted below.
  ASSERT_TRUE(w.service.Call("PUT", "/_admin/faults/policy_add", {{"status", 500}, {"body", "busy"}, {"count", 0}}));
  Json doc = {{"usb_blocked_classes", {9}}};
  ASSERT_TRUE(w.broker.Call("PATCH", "/admin/heartbeat/base", {{"peripheral_policies", doc}}));
  auto agent = w.startAgent();

  // Three add attempts under a persistent fault show the agent retries on each beat instead of
  // giving up. Meanwhile the doc must stay unacknowledged.
  ASSERT_TRUE(WaitUntil([&] { return policyCalls(w, "policy_add") >= 3; }, 10s)) << w.agentLogs();
  EXPECT_TRUE(acksOf(w, doc).empty());
  EXPECT_THAT(w.agentLogs(), HasSubstr("failed to apply USB policy"));
  EXPECT_THAT(w.agentLogs(), HasSubstr("policy_add: HTTP 500: busy"));
  EXPECT_THAT(w.agentLogs(), HasSubstr("peripheral policy reconcile incomplete, will retry on next heartbeat"));

  ASSERT_TRUE(w.service.Call("DELETE", "/_admin/faults"));
  // Once the faults are cleared, a later retry succeeds, and only then does a heartbeat
  // acknowledge the doc.
  ASSERT_TRUE(WaitUntil([&] { return !acksOf(w, doc).empty(); }, 10s)) << w.agentLogs();
  EXPECT_THAT(serviceTable(w), UnorderedElementsAre("usb:9"));

  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
  EXPECT_EQ(agent->Wait(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace tq::testsupport
