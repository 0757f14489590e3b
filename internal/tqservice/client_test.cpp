/*
 * Runs Client against a fake service and checks both replies and requests. The fake replays the
 * replies scripted for each path and records every request it receives. A raw socket server covers
 * truncated replies. The tests check decoded results, exact error prefixes and the JSON each
 * command sent in its data parameter.
 */
#include "internal/tqservice/client.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "tests/support/fake_tqservice_server.h"
#include "tests/support/http_testing.h"

namespace tq::tqservice {
namespace {

using testing::FakeTqServiceServer;
using testing::Reply;

TEST(ClientReads, PingInfoAndStatus) {
  FakeTqServiceServer svc;
  auto client = svc.NewClient();
  Context ctx;
  svc.Script("/ping", {{200, "pong"}});
  // The extra key "x" is ignored by the parser.
  svc.Script("/info", {{200, R"({"service_version":"3.1","active_sessions":2,"capabilities":["a"],"x":1})"}});
  ASSERT_TRUE(client->Ping(ctx));
  auto info = client->Info(ctx);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->service_version, "3.1");
  EXPECT_EQ(info->active_sessions, 2);
  EXPECT_EQ(info->capabilities, std::vector<std::string>{"a"});
  EXPECT_EQ(client->Status(ctx), (std::pair<std::string, std::string>{"running", "3.1"}));

  // /info broken, /ping alive: running without a version.
  svc.Script("/info", {{500, ""}});
  EXPECT_EQ(client->Info(ctx).error().message(), "TQ Service info returned status 500");
  EXPECT_EQ(client->Status(ctx), (std::pair<std::string, std::string>{"running", ""}));
  // 1.5 is not an integer, so decoding active_sessions fails and the error carries the parse
  // prefix.
  svc.Script("/info", {{200, R"({"active_sessions":1.5})"}});
  EXPECT_EQ(client->Info(ctx).error().message().rfind("parsing TQ Service info: ", 0), 0u);

  svc.Script("/ping", {{503, ""}});
  EXPECT_EQ(client->Ping(ctx).error().message(), "TQ Service ping returned status 503");
  // With both /info and /ping failing, Status reports stopped.
  EXPECT_EQ(client->Status(ctx), (std::pair<std::string, std::string>{"stopped", ""}));
  // Covers Ping as well, whose request method is never set explicitly.
  for (const auto& r : svc.Requests()) EXPECT_EQ(r.method, "GET");
}

TEST(ClientReads, ServiceDown) {
  int port;
  {
    // The fake is destroyed at the end of this scope, leaving a port where it no longer answers.
    FakeTqServiceServer gone;
    port = gone.port();
  }
  auto transport = http::Transport::New({});
  Client client("127.0.0.1", port, *transport);
  EXPECT_EQ(client.Ping(Context()).error().message().rfind("pinging TQ Service: ", 0), 0u);
  EXPECT_EQ(client.Info(Context()).error().message().rfind("querying TQ Service info: ", 0), 0u);
  EXPECT_EQ(client.MetricsVM(Context()).error().message().rfind("GET /metrics/vm: ", 0), 0u);
  EXPECT_EQ(client.Status(Context()), (std::pair<std::string, std::string>{"stopped", ""}));
  auto [state, err] = client.SessionStatus(Context(), "s");
  EXPECT_EQ(state, StateUnknown);
  ASSERT_TRUE(err);
  // A connection failure surfaces through postDataWith's "POST <path>: " prefix.
  EXPECT_EQ(err->message().rfind("POST /session_status: ", 0), 0u) << err->message();
}

// A reply cut short used to read as a transport failure with status 0; it is
// now "reading <path> response: ..." with the status the service sent.
TEST(ClientReads, TruncatedBodyKeepsTheStatus) {
  // The reply announces 1000 bytes but sends only a few, so the status arrives and the body read
  // then fails.
  http::testing::RawServer cut(
      [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"status\":"); });
  std::string url = cut.url();
  auto transport = http::Transport::New({});
  // The port is taken from the text after the last colon of the server URL.
  Client client("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)), *transport);
  auto [state, err] = client.SessionStatus(Context(), "s");
  EXPECT_EQ(state, StateUnknown);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message().rfind("reading /session_status response: ", 0), 0u) << err->message();
  auto info = client.Info(Context());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message().rfind("reading TQ Service info response: ", 0), 0u) << info.error().message();
  auto [result, stopErr] = client.StopSession(Context(), {.SessionID = "s"});
  // StopSession keeps the 200 status even though its error wraps ErrStopTransport.
  EXPECT_EQ(result.StatusCode, 200);
  ASSERT_TRUE(stopErr);
  EXPECT_TRUE(Is(*stopErr, ErrStopTransport));
  EXPECT_NE(stopErr->message().find(": reading /stop response: "), std::string::npos) << stopErr->message();
}

TEST(ClientSessionStatus, Replies) {
  struct Case {
    Reply reply;
    SessionState state;
    std::string error;
  };
  FakeTqServiceServer svc;
  auto client = svc.NewClient();
  for (const Case& c : std::vector<Case>{
           {{200, R"({"status":"running"})"}, StateRunning, ""},
           {{200, R"({"status":"exists"})"}, StateExists, ""},
           {{200, R"({"status":"missing"})"}, StateMissing, ""},
           {{200, R"({"status":"zombie"})"}, StateUnknown, "session status: unrecognised state \"zombie\""},
           {{404, "no such session"}, StateUnknown, "session status: HTTP 404: no such session"},
           {{200, R"({"status":3})"}, StateUnknown, "parsing session status response: "}}) {
    svc.Script("/session_status", {c.reply});
    auto [state, err] = client->SessionStatus(Context(), "s 1");
    EXPECT_EQ(state, c.state) << c.reply.body;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err->message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message().substr(0, c.error.size()), c.error);
    }
  }
  EXPECT_TRUE(StateRunning.Alive());
  EXPECT_TRUE(StateExists.Alive());
  EXPECT_FALSE(StateMissing.Alive());
  EXPECT_FALSE(StateUnknown.Alive());
  auto req = svc.Requests().back();
  EXPECT_EQ(req.method, "POST");
  // sessionId sorts before session_id; the id "s 1" is checked in its raw, unescaped form.
  EXPECT_EQ(req.dataRaw, R"({"sessionId":"s 1","session_id":"s 1"})");
}

TEST(ClientPolicies, AddRemoveAndTolerated400s) {
  FakeTqServiceServer svc;
  auto client = svc.NewClient();
  Context ctx;
  // The three replies are consumed in order by the three PolicyAdd calls.
  svc.Script("/policy_add", {{200, ""}, {400, "policy already applied"}, {400, "bad class"}});
  // The usb entry's mode is not sent, and its device_class 0 is.
  ASSERT_TRUE(client->PolicyAdd(ctx, {"usb", "ignored", 0, ""}));
  ASSERT_TRUE(client->PolicyAdd(ctx, {"clipboard", "", 0, "s1"}));
  auto bad = client->PolicyAdd(ctx, {"usb", "", 8, ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "policy_add: HTTP 400: bad class");
  svc.Script("/policy_remove", {{400, "policy not applied"}, {500, "x"}});
  // "policy not applied" contains the tolerated text for remove, so this 400 succeeds.
  EXPECT_TRUE(client->PolicyRemove(ctx, {"usb", "", 3, ""}));
  EXPECT_EQ(client->PolicyRemove(ctx, {"usb", "", 3, ""}).error().message(), "policy_remove: HTTP 500: x");

  auto reqs = svc.Requests();
  // Three adds plus two removes; reqs[3] is the first remove.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].dataRaw, R"({"device_class":0,"type":"usb"})");  // class 0 still sent
  EXPECT_EQ(reqs[1].dataRaw, R"({"mode":"","session_id":"s1","type":"clipboard"})");
  EXPECT_EQ(reqs[3].path, "/policy_remove");
}

TEST(ClientPolicies, ListMergesGroups) {
  FakeTqServiceServer svc;
  auto client = svc.NewClient();
  // Two groups each add to global, and a null global list in the third group is skipped.
  svc.Script("/policy_list", {{200, R"({"policies":[{"global":[{"type":"usb","device_class":8}]},)"
                                    R"({"global":[{"type":"clipboard","mode":"off"}]},)"
                                    R"({"s1":[{"type":"usb","device_class":3,"session_id":"s1"}],"global":null}]})"}});
  auto snap = client->PolicyList(Context());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Global, (std::vector<PolicyEntry>{{"usb", "", 8, ""}, {"clipboard", "off", 0, ""}}));
  ASSERT_EQ(snap->Sessions.size(), 1u);
  EXPECT_EQ(snap->Sessions["s1"], (std::vector<PolicyEntry>{{"usb", "", 3, "s1"}}));

  // A string device_class fails the whole list.
  svc.Script("/policy_list", {{200, R"({"policies":[{"global":[{"device_class":"x"}]}]})"}});
  EXPECT_EQ(client->PolicyList(Context()).error().message().rfind("parsing policy_list: ", 0), 0u);
  svc.Script("/policy_list", {{404, ""}});
  EXPECT_EQ(client->PolicyList(Context()).error().message(), "GET /policy_list: HTTP 404");
}

TEST(ClientMetrics, WindowPathAndClosedAt) {
  FakeTqServiceServer svc;
  auto client = svc.NewClient();
  // The script is keyed by the unescaped path, while the recorded target shows the escaped form.
  svc.Script("/metrics/sessions/a/b c/window", {{200, R"({"session_id":"a/b c","interval_ms":1000,"samples":[]})"}});
  for (int seconds : {0, -5}) {
    auto w = client->MetricsSessionWindow(Context(), "a/b c", seconds);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->interval_ms, 1000);
  }
  auto reqs = svc.Requests();
  // A seconds value of 0 was sent as 60.
  EXPECT_EQ(reqs[0].target, "/metrics/sessions/a%2Fb%20c/window?seconds=60");

  // closed_at: empty, null and missing are absent; garbage fails the reply.
  std::string base =
      R"({"vm":{"now":"2025-01-02T03:04:05Z","total_outbound_bitrate_kbps":1.5},"sessions":[{"session_id":"s")";
  struct Case {
    std::string tail;
    bool ok;
    bool present;
  };
  for (const Case& c : std::vector<Case>{{R"(,"closed_at":""}]})", true, false},
                                         {R"(,"closed_at":null}]})", true, false},
                                         {R"(}]})", true, false},
                                         {R"(,"closed_at":"2025-01-02T03:04:06Z"}]})", true, true},
                                         {R"(,"closed_at":"yesterday"}]})", false, false},
                                         {R"(,"display":-1}]})", false, false}}) {
    svc.Script("/metrics/sessions", {{200, base + c.tail}});
    auto r = client->MetricsSessions(Context());
    ASSERT_EQ(r.has_value(), c.ok) << c.tail;
    if (!r) {
      EXPECT_EQ(r.error().message().rfind("parsing /metrics/sessions: ", 0), 0u);
      continue;
    }
    EXPECT_FLOAT_EQ(r->vm.total_outbound_bitrate_kbps, 1.5f);
    ASSERT_EQ(r->sessions.size(), 1u);
    EXPECT_EQ(r->sessions[0].closed_at.has_value(), c.present) << c.tail;
  }
  // The truncated JSON "{" fails parsing with the path-specific prefix.
  svc.Script("/metrics/sessions/x/window", {{200, "{"}});
  EXPECT_EQ(client->MetricsSessionWindow(Context(), "x", 5)
                .error()
                .message()
                .rfind("parsing /metrics/sessions/x/window: ", 0),
            0u);
}

TEST(MetricsRecords, WriteFloat32ShortestAndNullableTime) {
  SessionSnapshot s;
  s.session_id = "s";
  // Float fields must print in shortest form, e.g. 0.1 and 18.3, rather than their widened double
  // digits.
  s.video.bitrate_kbps = 0.1f;
  s.network.rtt_ms = 18.3f;
  std::string out = DumpCompact(ToJSON(s), false);
  EXPECT_NE(out.find("\"bitrate_kbps\":0.1,"), std::string::npos) << out;
  EXPECT_NE(out.find("\"rtt_ms\":18.3,"), std::string::npos) << out;
  EXPECT_EQ(out.find("closed_at"), std::string::npos);
  // The .75 fractional second is dropped when written, so the round trip compares against the
  // whole-second time.
  s.closed_at = ZonedTime{*ParseRFC3339("2025-01-02T03:04:05.75Z")};
  out = DumpCompact(ToJSON(s), false);
  EXPECT_NE(out.find("\"closed_at\":\"2025-01-02T03:04:05Z\""), std::string::npos) << out;
  // Round trip through the reader.
  auto back = ParseSessionsResponse(DumpCompact(ToJSON(SessionsResponse{{}, {s}}), false));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->sessions[0].video.bitrate_kbps, 0.1f);
  ASSERT_TRUE(back->sessions[0].closed_at);
  EXPECT_EQ(back->sessions[0].closed_at->time, *ParseRFC3339("2025-01-02T03:04:05Z"));
}

}  // namespace
}  // namespace tq::tqservice
