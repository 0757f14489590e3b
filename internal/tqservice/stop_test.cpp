/*
 * Tests the stop client against a scripted fake service. A table of reply sequences checks which
 * key styles are sent and in what order, the final status, dialect, error text and classification,
 * and which style the next stop starts with. Further tests cover payload encoding, the empty-id
 * short cut, an absent service and how every sentinel is classified, bare or wrapped.
 */
#include <gtest/gtest.h>

#include "internal/tqservice/client.h"
#include "tests/support/fake_tqservice_server.h"

namespace tq::tqservice {
namespace {

using testing::FakeTqServiceServer;
using testing::Reply;

// The style a payload was sent in, judged by its keys; "" for a payload that
// fits none (wrong or missing keys).
std::string styleOf(const nlohmann::ordered_json& data) {
  // ordered_json keeps keys in the order they were parsed, so these comparisons also require the
  // sent JSON to list its keys alphabetically, as the raw payload in the encoding test shows.
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  using V = std::vector<std::string>;
  // All eight keys, with each id and type key in both cases, mean the both style.
  if (keys ==
      V{"clientId", "client_id", "request", "sessionId", "sessionType", "session_id", "session_type", "username"})
    return "both";
  if (keys == V{"clientId", "request", "sessionId", "sessionType", "username"}) return "camel";
  if (keys == V{"client_id", "request", "session_id", "session_type", "username"}) return "snake";
  return "";
}

// One scripted scenario: the replies the fake returns in order, and everything that a single
// StopSession call should then produce.
struct DialectCase {
  std::string name;
  std::vector<Reply> replies;
  std::vector<std::string> sent;  // styles of the requests, in order
  // StatusCode of the attempt whose result is returned.
  int status;
  // Style of the attempt whose result is returned.
  std::string dialect;
  const Error* sentinel;  // nullptr: success
  std::string errorText;
  bool retryable;
  // Expected toString of reasonFor for the returned error.
  std::string reason;
  std::vector<std::string> nextPlanStart;  // styles the next stop sends against a rejecting service
};

class StopDialectTest : public ::testing::TestWithParam<DialectCase> {};

// Runs one stop and checks what was sent and returned, then probes the remembered style with a
// second stop against a service that refuses keys.
TEST_P(StopDialectTest, Sequence) {
  const DialectCase& c = GetParam();
  FakeTqServiceServer svc;
  svc.Script("/stop", c.replies);
  auto client = svc.NewClient();
  // SessionType is empty, so every payload carries the "dummy" default.
  auto [result, err] = client->StopSession(Context::Background(), {"sess-9", "cl-1", "bob", ""});

  std::vector<std::string> sent;
  for (const auto& r : svc.Requests()) {
    EXPECT_EQ(r.method, "POST");
    // The payload travels as the form-encoded data parameter and not in the request body.
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.params.size(), 1u) << "only the data parameter";
    sent.push_back(styleOf(r.data));
  }
  EXPECT_EQ(sent, c.sent);
  EXPECT_EQ(result.StatusCode, c.status);
  EXPECT_EQ(result.Dialect, c.dialect);
  if (c.sentinel == nullptr) {
    EXPECT_FALSE(err.has_value()) << err->message();
  } else {
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(Is(*err, *c.sentinel)) << err->message();
    EXPECT_EQ(err->message(), c.errorText);
  }
  // StopRetryable and reasonFor take a pointer, where null stands for success.
  EXPECT_EQ(StopRetryable(err ? &*err : nullptr), c.retryable);
  EXPECT_EQ(toString(reasonFor(err ? &*err : nullptr)), c.reason);

  // What the next stop tries first, against a service that rejects keys.
  svc.Script("/stop", {{400, "unexpected field"}});
  // Only requests after this point belong to the probe.
  size_t before = svc.Requests().size();
  (void)client->StopSession(Context::Background(), {"sess-9", "", "", ""});
  std::vector<std::string> next;
  auto all = svc.Requests();
  for (size_t i = before; i < all.size(); ++i) next.push_back(styleOf(all[i].data));
  // After a success, the learned style leads and the other single style follows. After a failure
  // nothing was learned, so the full three-step plan runs.
  EXPECT_EQ(next, c.nextPlanStart);
}

// The plan that runs while no style has been learned.
const std::vector<std::string> kFullPlan = {"both", "camel", "snake"};

// Each case is named after its name field. CamelFallbackRemembered gets a 400 whose lowercased
// body contains "unexpected", so camel is tried and succeeds. PlainBadRequestStopsFallback gets a
// 400 with none of the key words, so nothing more is sent. AllStylesRejected sees its single
// scripted reply repeated for every request, so all three styles run and snake is reported.
// InternalError is retryable yet reported as transport.
INSTANTIATE_TEST_SUITE_P(Dialects, StopDialectTest,
                         ::testing::Values(DialectCase{"FirstStopSendsBothStyles",
                                                       {{200, "{}"}},
                                                       {"both"},
                                                       200,
                                                       "both",
                                                       nullptr,
                                                       "",
                                                       false,
                                                       "unverified",
                                                       kFullPlan},
                                           DialectCase{"CamelFallbackRemembered",
                                                       {{400, "Unexpected field \"session_id\""}, {200, "ok"}},
                                                       {"both", "camel"},
                                                       200,
                                                       "camel",
                                                       nullptr,
                                                       "",
                                                       false,
                                                       "unverified",
                                                       {"camel", "snake"}},
                                           DialectCase{
                                               "SnakeAfterTwoRejections",
                                               {{400, "unknown key sessionId"}, {400, "extra keys"}, {200, "ok"}},
                                               {"both", "camel", "snake"},
                                               200,
                                               "snake",
                                               nullptr,
                                               "",
                                               false,
                                               "unverified",
                                               {"snake", "camel"}},
                                           DialectCase{"PlainBadRequestStopsFallback",
                                                       {{400, "session type not supported"}},
                                                       {"both"},
                                                       400,
                                                       "both",
                                                       &ErrStopRejected,
                                                       "tq-service rejected /stop payload: session type not supported",
                                                       false,
                                                       "schema",
                                                       kFullPlan},
                                           DialectCase{"AllStylesRejected",
                                                       {{400, "UNKNOWN field"}},
                                                       {"both", "camel", "snake"},
                                                       400,
                                                       "snake",
                                                       &ErrStopRejected,
                                                       "tq-service rejected /stop payload: UNKNOWN field",
                                                       false,
                                                       "schema",
                                                       kFullPlan},
                                           DialectCase{"Forbidden",
                                                       {{403, "nope"}},
                                                       {"both"},
                                                       403,
                                                       "both",
                                                       &ErrStopForbidden,
                                                       "tq-service rejected /stop: forbidden: nope",
                                                       false,
                                                       "forbidden",
                                                       kFullPlan},
                                           DialectCase{"OwnedByOtherClient",
                                                       {{428, "owner mismatch"}},
                                                       {"both"},
                                                       428,
                                                       "both",
                                                       &ErrStopOwnedByOther,
                                                       "tq-service: session owned by another client: owner mismatch",
                                                       false,
                                                       "owned_by_other_client",
                                                       kFullPlan},
                                           DialectCase{"InternalError",
                                                       {{500, "boom"}},
                                                       {"both"},
                                                       500,
                                                       "both",
                                                       &ErrStopInternal,
                                                       "tq-service internal error on /stop: boom",
                                                       true,
                                                       "transport",
                                                       kFullPlan},
                                           DialectCase{"Capacity",
                                                       {{503, "busy"}},
                                                       {"both"},
                                                       503,
                                                       "both",
                                                       &ErrStopCapacity,
                                                       "tq-service: capacity limit on /stop: busy",
                                                       true,
                                                       "capacity",
                                                       kFullPlan},
                                           DialectCase{"UnlistedStatus",
                                                       {{418, "teapot"}},
                                                       {"both"},
                                                       418,
                                                       "both",
                                                       &ErrStopTransport,
                                                       "tq-service /stop transport failure: HTTP 418: teapot",
                                                       true,
                                                       "transport",
                                                       kFullPlan}),
                         [](const auto& info) { return info.param.name; });

// One both-style stop must carry every key, turn an empty session type into dummy, and escape
// special characters in the JSON and in the form encoding.
TEST(StopSession, PayloadCarriesEveryKeyAndDefaultsSessionType) {
  FakeTqServiceServer svc;
  svc.Script("/stop", {{200, ""}});
  auto client = svc.NewClient();
  auto [result, err] = client->StopSession(Context::Background(), {"s 1&x", "c<1>", "dom\\user name", ""});
  ASSERT_FALSE(err);
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].dataRaw, R"({"clientId":"c\u003c1\u003e","client_id":"c\u003c1\u003e","request":"stop",)"
                             R"("sessionId":"s 1\u0026x","sessionType":"dummy","session_id":"s 1\u0026x",)"
                             R"("session_type":"dummy","username":"dom\\user name"})");
  // Form encoding: spaces travel as '+', nothing else is left raw.
  EXPECT_NE(reqs[0].target.find("user+name"), std::string::npos) << reqs[0].target;
  EXPECT_EQ(reqs[0].target.find(' '), std::string::npos);
}

// An empty session id fails before anything reaches the wire, with the bare sentinel message and
// no status.
TEST(StopSession, EmptySessionIDSendsNothing) {
  FakeTqServiceServer svc;
  svc.Script("/stop", {{200, ""}});
  auto client = svc.NewClient();
  auto [result, err] = client->StopSession(Context::Background(), {"", "c", "u", "t"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrStopSessionUnknown));
  EXPECT_EQ(err->message(), "tq-service /stop: tq-service sessionId unknown");
  EXPECT_FALSE(StopRetryable(*err));
  EXPECT_EQ(toString(reasonFor(*err)), "unknown_tqs_session");
  EXPECT_EQ(result.StatusCode, 0);
  EXPECT_TRUE(svc.Requests().empty());
}

// A fake destroyed before use leaves a port nothing listens on, so the stop cannot connect.
TEST(StopSession, NoServiceIsATransportFailure) {
  int port;
  {
    FakeTqServiceServer gone;
    port = gone.port();
  }
  auto transport = http::Transport::New({});
  Client client("127.0.0.1", port, *transport);
  auto [result, err] = client.StopSession(Context::Background(), {"s", "", "", ""});
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrStopTransport));
  // rfind at position 0 checks that the message starts with the transport prefix, followed by the
  // underlying error for POST /stop.
  EXPECT_EQ(err->message().rfind("tq-service /stop transport failure: POST /stop: ", 0), 0u) << err->message();
  EXPECT_EQ(result.StatusCode, 0);
  // Only the first, both-style attempt runs: a transport failure ends the plan, and since it
  // failed the remembered style stays both.
  EXPECT_EQ(result.Dialect, "both");
  EXPECT_TRUE(StopRetryable(*err));
  EXPECT_EQ(client.rememberedDialect(), StopDialect::both);
}

// Classifies no error, every sentinel and one unrelated error, both bare and wrapped, and also
// checks the dialect-name fallback and two sample bodies for the key-refusal test.
TEST(StopReasons, EverySentinel) {
  struct Row {
    const Error* err;
    bool retryable;
    std::string reason;
  };
  // An error that matches no sentinel counts as retryable, with transport as its reason.
  Error other("something else");
  for (const Row& r : std::vector<Row>{{nullptr, false, "unverified"},
                                       {&ErrStopRejected, false, "schema"},
                                       {&ErrStopForbidden, false, "forbidden"},
                                       {&ErrStopOwnedByOther, false, "owned_by_other_client"},
                                       {&ErrStopInternal, true, "transport"},
                                       {&ErrStopCapacity, true, "capacity"},
                                       {&ErrStopTransport, true, "transport"},
                                       {&ErrStopOwnerUnknown, false, "unknown_tqs_client"},
                                       {&ErrStopSessionUnknown, false, "unknown_tqs_session"},
                                       {&other, true, "transport"}}) {
    std::string name = r.err ? r.err->message() : "no error";
    EXPECT_EQ(StopRetryable(r.err), r.retryable) << name;
    EXPECT_EQ(toString(reasonFor(r.err)), r.reason) << name;
    if (r.err) {
      // Wrapped sentinels classify the same way.
      Error wrapped = Wrap(*r.err, "stopping");
      EXPECT_EQ(StopRetryable(wrapped), r.retryable) << name;
      EXPECT_EQ(toString(reasonFor(wrapped)), r.reason) << name;
    }
  }
  // 7 lies outside the three dialect names, so String falls back to both.
  EXPECT_EQ(String(static_cast<StopDialect>(7)), "both");
  EXPECT_TRUE(strictSchemaRejection("field is EXTRA"));
  EXPECT_FALSE(strictSchemaRejection("bad request"));
}

}  // namespace
}  // namespace tq::tqservice
