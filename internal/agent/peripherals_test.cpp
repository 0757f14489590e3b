/*
 * Tests PeripheralReconciler against FakeTable, an in-memory policy table that records each call
 * as text such as "add usb 8" and can fail chosen calls or the list. Each test applies documents
 * through Fixture and checks the exact call sequence, drained with take, along with the
 * acknowledgement, the cached document and captured log lines. The expected sequences fix the
 * reconciler's order: the list comes first, then clipboard removals and the add, then USB adds and
 * removals, each in ascending order.
 */
#include "internal/agent/peripherals.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace tq::agent {
namespace {

using ::testing::ElementsAre;
using tqservice::PolicyEntry;

std::string describe(const char* verb, const PolicyEntry& e) {
  // USB entries are described by class and others by mode. The text must match the strings placed
  // in failing for a call to fail.
  return std::string(verb) + " " + e.type + " " + (e.type == "usb" ? std::to_string(e.device_class) : e.mode);
}

// The service's policy table in memory, with calls that can be made to fail.
struct FakeTable final : PolicyTable {
  std::vector<PolicyEntry> entries;
  std::vector<std::string> calls;
  std::set<std::string> failing;  // "add usb 8", ...
  bool listFails = false;

  Status PolicyAdd(const Context&, const PolicyEntry& e) override {
    auto d = describe("add", e);
    calls.push_back(d);
    if (failing.contains(d)) return Fail("policy_add: HTTP 500: boom");
    entries.push_back(e);
    return Ok();
  }
  Status PolicyRemove(const Context&, const PolicyEntry& e) override {
    auto d = describe("remove", e);
    calls.push_back(d);
    if (failing.contains(d)) return Fail("policy_remove: HTTP 500: boom");
    // std::erase removes every entry equal to e, so a duplicate entry disappears in one call.
    std::erase(entries, e);
    return Ok();
  }
  Result<tqservice::PolicySnapshot> PolicyList(const Context&) override {
    calls.push_back("list");
    if (listFails) return Fail("GET /policy_list: connection refused");
    tqservice::PolicySnapshot s;
    for (const auto& e : entries) {
      // Entries without a session id are reported as Global and the rest per session. This lets a
      // test show that session entries are left alone.
      if (e.session_id.empty()) {
        s.Global.push_back(e);
      } else {
        s.Sessions[e.session_id].push_back(e);
      }
    }
    return s;
  }
  // take returns the recorded calls and clears the record, so each check sees only the calls since
  // the previous take.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

struct Fixture {
  std::shared_ptr<FakeTable> table = std::make_shared<FakeTable>();
  std::shared_ptr<log::Capture> logs = std::make_shared<log::Capture>();
  // r is declared after table and logs, and members are initialised in declaration order, so both
  // exist before r is constructed.
  PeripheralReconciler r{table, log::Logger(log::NewTextHandler(logs))};
  std::optional<JsonMap> apply(const char* doc) { return r.apply(Context::Background(), JsonMap::parse(doc)); }
};

PolicyEntry usb(int64_t c) { return {.type = "usb", .device_class = c}; }
PolicyEntry clip(const std::string& m, const std::string& session = "") {
  return {.type = "clipboard", .mode = m, .session_id = session};
}

TEST(PeripheralPolicies, AllowAllRemovesEveryGlobalClipboardEntryAndAddsNothing) {
  Fixture f;
  f.table->entries = {clip("block_all"), clip("host_to_guest", "sess-1"), usb(8)};
  // The unknown member "extra" is ignored by the reconciliation but kept in the echoed
  // acknowledgement.
  auto ack = f.apply(R"({"clipboard_mode":"general_allow_all","extra":1})");
  // Only block_all is removed. The "sess-1" entry is not in Global, and USB is untouched because
  // the document has no usb_blocked_classes.
  EXPECT_THAT(f.table->take(), ElementsAre("list", "remove clipboard block_all"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->dump(), R"({"clipboard_mode":"general_allow_all","extra":1})");
  EXPECT_TRUE(f.logs->contains("msg=\"peripheral policies changed, reconciling via TQ Service\""));
  EXPECT_TRUE(f.logs->contains("msg=\"stale clipboard policy removed\" mode=block_all"));
  // The session's entry and the USB entry are not ours to touch here.
  EXPECT_EQ(f.table->entries.size(), 2u);
}

TEST(PeripheralPolicies, ClipboardModeReplacesOtherModesInAscendingOrder) {
  Fixture f;
  f.table->entries = {clip("zeta"), clip("alpha"), clip("wanted")};
  ASSERT_TRUE(f.apply(R"({"clipboard_mode":"wanted"})"));
  // "wanted" is kept, and the others are removed in the set's order, so alpha comes before zeta
  // whatever order the table holds them in.
  EXPECT_THAT(f.table->take(), ElementsAre("list", "remove clipboard alpha", "remove clipboard zeta"));

  ASSERT_TRUE(f.apply(R"({"clipboard_mode":"other"})"));
  EXPECT_THAT(f.table->take(), ElementsAre("list", "remove clipboard wanted", "add clipboard other"));
  EXPECT_TRUE(f.logs->contains("msg=\"clipboard policy applied\" mode=other"));
}

TEST(PeripheralPolicies, UsbClassListIsFilteredAndDeduplicated) {
  Fixture f;
  // 8 and 8.0 both become class 8, and the set keeps one. 0 is valid, and 8.5, -1, 300 and "x" are
  // each logged and dropped.
  auto ack = f.apply(R"({"usb_blocked_classes":[8, 8.0, 8.5, -1, 300, "x", 0]})");
  ASSERT_TRUE(ack);
  EXPECT_THAT(f.table->take(), ElementsAre("list", "add usb 0", "add usb 8"));
  EXPECT_EQ(f.logs->count("ignoring non-integer usb_blocked_classes entry\" value=8.5"), 1u);
  EXPECT_EQ(f.logs->count("ignoring out-of-range usb_blocked_classes entry\" class=-1"), 1u);
  EXPECT_EQ(f.logs->count("ignoring out-of-range usb_blocked_classes entry\" class=300"), 1u);
  EXPECT_EQ(f.logs->count("ignoring non-numeric usb_blocked_classes entry\" value=x"), 1u);
  EXPECT_EQ(f.logs->count("msg=\"USB class blocked\""), 2u);
}

TEST(PeripheralPolicies, PresentUsbMemberUnblocksWhatIsNotListedAbsentOneLeavesUsbAlone) {
  struct Case {
    const char* doc;
    std::vector<std::string> calls;
  };
  for (const Case& c : {
           // [] and the non-array "8" both give an empty wanted set and unblock both classes. [8,
           // 9] adds 9 and removes 3. An empty clipboard_mode triggers only the list call.
           Case{R"({"usb_blocked_classes":[]})", {"list", "remove usb 3", "remove usb 8"}},
           Case{R"({"usb_blocked_classes":"8"})", {"list", "remove usb 3", "remove usb 8"}},
           Case{R"({"usb_blocked_classes":[8, 9]})", {"list", "add usb 9", "remove usb 3"}},
           Case{R"({"clipboard_mode":""})", {"list"}},
       }) {
    Fixture f;
    f.table->entries = {usb(8), usb(3)};
    EXPECT_TRUE(f.apply(c.doc)) << c.doc;
    EXPECT_EQ(f.table->take(), c.calls) << c.doc;
  }
}

TEST(PeripheralPolicies, UnchangedDocumentIsAcknowledgedAgainWithoutCalls) {
  Fixture f;
  ASSERT_TRUE(f.apply(R"({"clipboard_mode":"block_all","usb_blocked_classes":[8]})"));
  f.table->take();
  // The second, equal document makes no calls, and the "changed" line is logged only for the
  // first.
  auto again = f.apply(R"({"clipboard_mode":"block_all","usb_blocked_classes":[8]})");
  ASSERT_TRUE(again);
  EXPECT_TRUE(f.table->take().empty());
  EXPECT_EQ(f.logs->count("peripheral policies changed"), 1u);
  // An empty document is neither reconciled nor acknowledged.
  EXPECT_FALSE(f.apply("{}"));
  EXPECT_TRUE(f.table->take().empty());
}

// A failed call withholds the acknowledgement and the record of the
// document, so the next reply repeats the whole reconciliation.
TEST(PeripheralPolicies, FailedCallIsRetriedWithTheNextReplyAndTheAckWaits) {
  Fixture f;
  f.table->failing = {"add usb 3"};
  const char* doc = R"({"clipboard_mode":"block_all","usb_blocked_classes":[3, 8]})";
  // All three adds are attempted even though usb 3 fails, and the failure withholds both the ack
  // and the cache.
  EXPECT_FALSE(f.apply(doc));
  EXPECT_THAT(f.table->take(), ElementsAre("list", "add clipboard block_all", "add usb 3", "add usb 8"));
  EXPECT_TRUE(f.logs->contains("msg=\"failed to apply USB policy\" class=3 error=\"policy_add: HTTP 500: boom\""));
  EXPECT_TRUE(f.logs->contains("peripheral policy reconcile incomplete, will retry on next heartbeat"));
  EXPECT_FALSE(f.r.lastApplied());

  EXPECT_FALSE(f.apply(doc));
  // The list now shows block_all and usb 8, so only the failed add is retried.
  EXPECT_THAT(f.table->take(), ElementsAre("list", "add usb 3"));

  f.table->failing.clear();
  auto ack = f.apply(doc);
  ASSERT_TRUE(ack);
  EXPECT_THAT(f.table->take(), ElementsAre("list", "add usb 3"));
  EXPECT_EQ(*f.r.lastApplied(), JsonMap::parse(doc));
}

TEST(PeripheralPolicies, FailedRemovalsAreLoggedAndWithholdTheAck) {
  Fixture f;
  f.table->entries = {clip("old"), usb(5)};
  f.table->failing = {"remove clipboard old", "remove usb 5"};
  EXPECT_FALSE(f.apply(R"({"clipboard_mode":"new","usb_blocked_classes":[]})"));
  // The failed clipboard removal does not stop adding "new", and the USB removal is still
  // attempted.
  EXPECT_THAT(f.table->take(), ElementsAre("list", "remove clipboard old", "add clipboard new", "remove usb 5"));
  EXPECT_TRUE(f.logs->contains("msg=\"failed to remove stale clipboard policy\" mode=old"));
  EXPECT_TRUE(f.logs->contains("msg=\"failed to remove stale USB policy\" class=5"));
}

// Without the list the last reconciled document stands in for the table;
// before any, the table counts as empty.
TEST(PeripheralPolicies, UnreadableListFallsBackToTheLastAppliedDocument) {
  Fixture f;
  f.table->listFails = true;
  ASSERT_TRUE(f.apply(R"({"clipboard_mode":"block_all","usb_blocked_classes":[8]})"));
  // The list fails and nothing is cached, so the state counts as empty and every wanted entry is
  // added.
  EXPECT_THAT(f.table->take(), ElementsAre("list", "add clipboard block_all", "add usb 8"));
  EXPECT_TRUE(f.logs->contains("policy_list unavailable, reconciling against last-applied cache"));

  ASSERT_TRUE(f.apply(R"({"clipboard_mode":"general_allow_all","usb_blocked_classes":[9]})"));
  // The cached first document stands in for the table. block_all is removed because of allow-all,
  // 9 is added and 8 is removed.
  EXPECT_THAT(f.table->take(), ElementsAre("list", "remove clipboard block_all", "add usb 9", "remove usb 8"));
}

// A hostile broker's deeply nested document is refused before anything
// renders it recursively; nothing is called or acknowledged.
TEST(PeripheralPolicies, DeeplyNestedDocumentIsRefusedWhole) {
  Fixture f;
  // 200000 nested arrays, far past kMaxPeripheralDocumentDepth of 32.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(f.apply((R"({"usb_blocked_classes":[1, )" + deep + "]}").c_str()));
  // Depth in a member the reconciler never reads still refuses the whole document.
  EXPECT_FALSE(f.apply((R"({"clipboard_mode":"block_all","other":)" + deep + "}").c_str()));
  EXPECT_TRUE(f.table->take().empty());
  EXPECT_EQ(f.logs->count("ignoring peripheral policies nested too deeply"), 2u);
  // Ordinary nesting still goes through.
  EXPECT_TRUE(f.apply(R"({"usb_blocked_classes":[[1]],"note":{"a":{"b":[1]}}})"));
  EXPECT_TRUE(f.logs->contains("ignoring non-numeric usb_blocked_classes entry\" value=[1]"));
}

}  // namespace
}  // namespace tq::agent
