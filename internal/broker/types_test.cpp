/*
 * Pins the exact JSON of the broker wire records. Each test either builds a record, encodes it
 * with ToJSON and compares the DumpCompact output byte for byte, or decodes a document and checks
 * the fields or the exact error text. The cases cover member order, which empty members are
 * omitted and which are written as null or zero, key sorting and HTML escaping in free-form maps,
 * time formatting, strict decoding and a request round trip.
 */
#include "internal/broker/types.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tq::broker {
namespace {

// Test helper; every text given to it here is valid JSON, so the parse result is unwrapped
// directly.
OrderedJson J(std::string_view text) { return ParseJSON(text).value(); }

// Only the members set here and the always-written ones appear. Empty strings such as
// update_instance_id, the zero update_executor_protocol and absent optional records are left out,
// and the output follows declaration order, not key order.
TEST(Records, MinimalHeartbeatCarriesTheAlwaysWrittenMembers) {
  HeartbeatRequest hb;
  hb.agent_version = "1.0.0";
  hb.config_revision = 3;
  hb.tq_service_status = "running";
  hb.tq_core_status = "idle";
  hb.uptime_seconds = 42;
  EXPECT_EQ(DumpCompact(ToJSON(hb)), R"({"agent_version":"1.0.0","config_revision":3,"tq_service_status":"running",)"
                                     R"("tq_core_status":"idle","uptime_seconds":42})");
}

TEST(Records, FullHeartbeatKeepsOrderSortsMapsAndEscapesHTML) {
  HeartbeatRequest hb;
  hb.update_instance_id = "ui-1";
  // generation is set to show that it never reaches the wire: the expected session_probe has no
  // generation member, while the false gone flag is still written.
  hb.session_probe = SessionProbeResult{.generation = 9, .session_id = "s1", .version = 4, .observed = true};
  hb.agent_version = "1.0.0";
  hb.tq_service_version = "2.1";
  hb.tq_service_status = "running";
  hb.tq_core_status = "streaming";
  // In the expected output the zero ended, report_id and client_id are omitted, but the false idle
  // and the idle_seconds value are written.
  hb.session = SessionInfo{.session_id = "s1", .user = "bob", .connected = true, .idle_seconds = 5};
  hb.metrics = SystemMetrics{
      .cpu_percent = 12.5, .memory_used_mb = 100, .memory_total_mb = 200, .disk_used_gb = 1, .disk_total_gb = 2};
  hb.command_results = {{.command_id = "c1", .status = "success", .result = J(R"({"z":1,"a":{"y":2,"b":"<&>"}})")},
                        {.command_id = "c2", .status = "error", .message = "boom", .result = J("{}")}};
  // Observed with an empty list encodes as "sessions":[] rather than null.
  hb.local_streams = LocalStreams{.observed = true, .sessions = std::vector<LocalStreamSession>{}};
  hb.applied_peripheral_policies = J("{}");                        // empty map: omitted
  hb.desktop_readiness = J(R"({"ready":true,"checked_at":"x"})");  // another package's record: order kept
  // The list entry omits its empty request_id, while from_version, target_version, status and
  // health_gate_passed are always written; the single update_report below also writes its
  // non-empty error.
  hb.update_reports = {{.product = "svc", .from_version = "1", .target_version = "2", .status = "ok"}};
  // Unlike desktop_readiness, the manifest map is normalized, so "alpha" is written before
  // "version".
  hb.manifest = J(R"({"version":1,"alpha":true})");
  hb.manifest_sig = "c2ln";
  hb.update_report = UpdateReport{.request_id = "r1", .product = "agent", .status = "failed", .error = "e"};
  // config_revision and uptime_seconds are written as 0 even though unset, and
  // applied_peripheral_policies is missing because its map is empty.
  EXPECT_EQ(
      DumpCompact(ToJSON(hb)),
      R"({"update_instance_id":"ui-1",)"
      R"("session_probe":{"session_id":"s1","version":4,"observed":true,"gone":false},)"
      R"("agent_version":"1.0.0","config_revision":0,"tq_service_version":"2.1",)"
      R"("tq_service_status":"running","tq_core_status":"streaming",)"
      R"("session":{"session_id":"s1","user":"bob","connected":true,"idle":false,"idle_seconds":5},)"
      R"("metrics":{"cpu_percent":12.5,"memory_used_mb":100,"memory_total_mb":200,"disk_used_gb":1,"disk_total_gb":2},)"
      R"("uptime_seconds":0,)"
      R"("command_results":[{"command_id":"c1","status":"success","result":{"a":{"b":"\u003c\u0026\u003e","y":2},"z":1}},)"
      R"({"command_id":"c2","status":"error","message":"boom"}],)"
      R"("local_streams":{"observed":true,"unreadable":0,"error":"","sessions":[]},)"
      R"("desktop_readiness":{"ready":true,"checked_at":"x"},)"
      R"("update_reports":[{"product":"svc","from_version":"1","target_version":"2","status":"ok","health_gate_passed":false}],)"
      R"("manifest":{"alpha":true,"version":1},"manifest_sig":"c2ln",)"
      R"("update_report":{"request_id":"r1","product":"agent","from_version":"","target_version":"","status":"failed","health_gate_passed":false,"error":"e"}})");
}

TEST(Records, NullVersusEmpty) {
  // A failed observation: sessions stays nullopt and is written as null, while the zero unreadable
  // is still present.
  LocalStreams failed{.observed = false, .error = "probe failed"};
  EXPECT_EQ(DumpCompact(ToJSON(failed)), R"({"observed":false,"unreadable":0,"error":"probe failed","sessions":null})");
  // started_at is written in UTC with its fraction kept: 10:00:00.5 at +02:00 becomes 08:00:00.5Z.
  LocalStreamSession s{.session_id = "a", .started_at = ParseRFC3339("2024-05-01T10:00:00.5+02:00").value()};
  EXPECT_EQ(DumpCompact(ToJSON(s)),
            R"({"session_id":"a","username":"","display":"","started_at":"2024-05-01T08:00:00.5Z"})");

  // With no maps set, os_info is still written as null, while manifest and desktop_readiness are
  // left out, as are the empty vm_id, broker_identity and ip_address.
  EnrollRequest er{.token = "t", .hw_id = "h", .hostname = "n"};
  EXPECT_EQ(DumpCompact(ToJSON(er)), R"({"token":"t","hw_id":"h","hostname":"n","os_info":null})");
  // Setting os_info sorts its keys, the new vm_id appears in its declared place, and the empty
  // manifest map is still omitted.
  er.os_info = J(R"({"os":"linux","arch":"amd64"})");
  er.vm_id = "vm";
  er.manifest = J("{}");
  EXPECT_EQ(DumpCompact(ToJSON(er)),
            R"({"token":"t","hw_id":"h","hostname":"n","vm_id":"vm","os_info":{"arch":"amd64","os":"linux"}})");

  // An absent payload is written as null and the empty idempotency_key is written, while the empty
  // deadline is omitted.
  EXPECT_EQ(DumpCompact(ToJSON(AgentCommand{.id = "1", .type = "logoff"})),
            R"({"id":"1","type":"logoff","payload":null,"idempotency_key":""})");
  // An absent config is written as null; the empty update_instance_id and vm_id are omitted.
  EXPECT_EQ(DumpCompact(ToJSON(EnrollResponse{.agent_id = "a", .jwt = "j"})),
            R"({"agent_id":"a","jwt":"j","config":null})");
  // The zero released_at is formatted as the year-1 instant. update_instance_id, request_id,
  // agent_id, component and notes are omitted when empty, while the other members are always
  // written.
  EXPECT_EQ(DumpCompact(ToJSON(AvailableUpdate{.release_id = "r"})),
            R"({"release_id":"r","version":"","min_version":"","product":"","os":"","arch":"","size":0,)"
            R"("sha256":"","sig_alg":"","channel":"","released_at":"0001-01-01T00:00:00Z"})");
}

TEST(Records, HeartbeatResponseDecodes) {
  // The document combines several decoding rules: an unknown member, a null list element, a null
  // time, a null map and a free-form payload holding integers.
  auto r = DecodeHeartbeatResponse(J(R"({
    "session_probe":{"session_id":"s","version":12},"session_report_ack":"rep","config_revision":5,"jwt":"new",
    "commands":[{"id":"c","type":"stop_session","payload":{"b":1,"a":[2,"x"]},"deadline":"2024-01-01T00:00:00Z","idempotency_key":"k"},null],
    "agent_policies":{"heartbeat_interval":"10s"},"vm_id":"vm","kid":"k2","unknown":{"x":1},
    "available_update":{"release_id":"r1","version":"1.2.0","size":10,"released_at":"2024-02-03T04:05:06Z"},
    "available_updates":[{"release_id":"r2","released_at":null}],"session_policies":null})"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->session_probe->version, 12);
  EXPECT_EQ(r->session_report_ack, "rep");
  EXPECT_EQ(r->config_revision, 5);
  ASSERT_EQ(r->commands.size(), 2u);
  // The decoded payload is normalized: its keys are sorted and its array order is kept.
  EXPECT_EQ(DumpCompact(*r->commands[0].payload), R"({"a":[2,"x"],"b":1})");
  EXPECT_TRUE(r->commands[0].payload->at("b").is_number_float());  // free-form numbers are doubles
  // The null element of commands decodes as a zero AgentCommand; it is neither dropped nor an
  // error.
  EXPECT_EQ(r->commands[1].id, "");
  EXPECT_EQ(FormatRFC3339(r->available_update->released_at), "2024-02-03T04:05:06Z");
  // A null released_at leaves the zero time.
  EXPECT_TRUE(IsZero(r->available_updates.at(0).released_at));
  // A null map member decodes as absent, not as an empty map.
  EXPECT_FALSE(r->session_policies.has_value());
  EXPECT_EQ(r->kid, "k2");

  // A null document decodes to the zero record, not to an error.
  auto empty = DecodeHeartbeatResponse(OrderedJson());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->commands.empty());
  EXPECT_EQ(empty->config_revision, 0);
}

// Every case yields an error and no partial record. The messages follow Go's encoding/json
// wording, including the dotted path for nested fields (session_probe.version) and the element
// type for bad list entries.
TEST(Records, StrictDecodingFailsTheWholeRecord) {
  struct Case {
    const char* json;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"commands":{"id":"c"}})",
            "json: cannot unmarshal object into Go struct field HeartbeatResponse.commands of type "
            "[]broker.AgentCommand"},
           {R"({"commands":["x"]})",
            "json: cannot unmarshal string into Go struct field HeartbeatResponse.commands of type "
            "broker.AgentCommand"},
           {R"({"config_revision":1.5})",
            "json: cannot unmarshal number 1.5 into Go struct field HeartbeatResponse.config_revision of type int64"},
           {R"({"jwt":7})", "json: cannot unmarshal number into Go struct field HeartbeatResponse.jwt of type string"},
           {R"({"agent_policies":[1]})",
            "json: cannot unmarshal array into Go struct field HeartbeatResponse.agent_policies of type "
            "map[string]interface {}"},
           {R"({"available_update":{"released_at":"yesterday"}})",
            R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
           {R"({"session_probe":{"version":"1"}})",
            "json: cannot unmarshal string into Go struct field HeartbeatResponse.session_probe.version of type int64"},
           {"[]", "json: cannot unmarshal array into Go value of type broker.HeartbeatResponse"},
       }) {
    // Each text is valid JSON; only the record decode must fail.
    auto r = DecodeHeartbeatResponse(J(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
}

// Encoding, decoding and encoding again must give identical bytes, so the decoder reads back every
// member the encoder wrote for this record.
TEST(Records, RequestsRoundTrip) {
  HeartbeatRequest hb;
  hb.agent_version = "1";
  hb.session = SessionInfo{.ended = true, .report_id = "r", .session_id = "s"};
  hb.local_streams = LocalStreams{.observed = false, .error = "x"};
  hb.command_results = {{.command_id = "c", .status = "rejected"}};
  auto back = DecodeHeartbeatRequest(ToJSON(hb));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(DumpCompact(ToJSON(*back)), DumpCompact(ToJSON(hb)));
  // The null sessions of a failed observation survives the round trip as nullopt rather than
  // becoming an empty list.
  EXPECT_FALSE(back->local_streams->sessions.has_value());

  // Integers, finite doubles and strings pass; has_value marks success.
  EXPECT_TRUE(CheckEncodable(J(R"({"a":[1,2.5,"x"]})")).has_value());
  OrderedJson nan = OrderedJson::object();
  // A NaN can be stored in the JSON value, but CheckEncodable refuses it with Go's message.
  nan["v"] = std::nan("");
  EXPECT_EQ(CheckEncodable(nan).error().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace tq::broker
