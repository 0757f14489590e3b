/*
 * Drives Transport::NewPlain through Client against loopback servers. LoopbackHttpServer hands
 * each parsed request to a handler, while ScriptedServer replies with raw bytes chosen from the
 * request's sequence number n, counting from 1, and counts requests and connections. The tests
 * cover how a request is put on the wire, response framing and hostile replies from shared case
 * tables, refusals before anything is sent, connection reuse and its limits, timeouts and
 * cancellation, and streamed bodies. Connection counts are what show reuse: each test compares
 * them with the number of requests made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/http/scripted_server_testing.h"
#include "tests/support/loopback_http.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using testsupport::LoopbackHttpServer;
using testsupport::MiniRequest;
using testsupport::MiniResponse;

// Each call builds a fresh client and transport, so no connection carries over between calls;
// max_body is passed to Do as the body limit.
Result<Response> Get(const std::string& url, std::chrono::nanoseconds timeout = 5s, size_t max_body = 1 << 20,
                     const Context& ctx = Context::Background()) {
  Client c(Transport::NewPlain(), timeout);
  return c.Do(ctx, Request{.url = url}, max_body);
}

TEST(PlainHttp, SendsTheRequestAsGiven) {
  std::mutex mu;
  MiniRequest seen;
  // The handler runs on the server's thread, so seen is written under the lock and read only after
  // Do returns.
  LoopbackHttpServer srv([&](const MiniRequest& req, const Context&) {
    std::lock_guard lk(mu);
    seen = req;
    return MiniResponse{418, {{"X-Reply", "yes"}}, "teapot"};
  });
  ASSERT_GT(srv.Start(), 0);
  Client c(Transport::NewPlain(), 5s);
  // The percent-encoded query must reach the server byte for byte, not decoded.
  Request req{.method = "POST", .url = srv.url() + "/stop?data=%7B%22a%22%3A1%7D"};
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{}";
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "teapot");
  // The server sent X-Reply, so this checks that header lookup ignores case.
  EXPECT_EQ(r->header("x-reply"), "yes");
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/stop?data=%7B%22a%22%3A1%7D");
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // Content-Length is derived from the body: 2 for "{}".
  EXPECT_EQ(seen.header("Content-Length"), "2");
  EXPECT_EQ(seen.body, "{}");
}

TEST(PlainHttp, ResponseFraming) {
  const std::vector<testing::FramingCase> cases = testing::FramingCases();
  for (const auto& c : cases) {
    // A fresh server per case keeps one case's leftover bytes from reaching the next.
    ScriptedServer srv([&](const std::string&, int) { return ScriptedServer::Reply{c.reply}; });
    auto r = Get(srv.url() + "/info");
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

TEST(PlainHttp, HostileResponsesFailWithAClearError) {
  const std::vector<testing::HostileCase> cases = testing::HostileCases();
  for (const auto& c : cases) {
    ScriptedServer srv([&](const std::string&, int) { return ScriptedServer::Reply{c.reply}; });
    auto r = Get(srv.url() + "/info");
    ASSERT_FALSE(r.has_value()) << c.name;
    std::string want = c.error;
    // Case errors write URL where the request URL belongs, because the port is known only once the
    // server runs; it is substituted before matching.
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, srv.url() + "/info");
    EXPECT_NE(r.error().message().find(want), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(PlainHttp, RefusesWhatItDoesNotSpeakOrWouldInject) {
  Client c(Transport::NewPlain(), 5s);
  auto https = c.Do(Context::Background(), Request{.url = "https://127.0.0.1:1/"});
  ASSERT_FALSE(https.has_value());
  // The scheme is rejected in Plan, before any dial; the message names the method and the quoted
  // URL.
  EXPECT_EQ(https.error().message(), "Get \"https://127.0.0.1:1/\": unsupported protocol scheme \"https\"");

  ScriptedServer srv(
      [](const std::string&, int) { return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; });
  Request injected{.url = srv.url() + "/"};
  // A CR LF inside a value would start a new header line on the wire, so the request must fail and
  // the server must see zero requests.
  injected.headers = {{"X-A", "v\r\nX-Evil: 1"}};
  auto r = c.Do(Context::Background(), injected);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("invalid header \"X-A\""), std::string::npos) << r.error().message();
  EXPECT_EQ(srv.requests.load(), 0);
}

TEST(PlainHttp, KeepsConnectionsForGetAndRetriesOneTheServerClosed) {
  // The first connection serves two GETs and is then closed by the server
  // without notice; the third GET must go again on a new connection.
  ScriptedServer srv([](const std::string&, int n) {
    // The flag closes the connection after reply 2, so request 3 finds its kept connection closed
    // and is sent again on a second one. The one-byte body is the digit n.
    return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(n), n == 2};
  });
  Client c(Transport::NewPlain(), 5s);
  for (const char* want : {"1", "2", "3"}) {
    auto r = c.Do(Context::Background(), Request{.url = srv.url() + "/info"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, want);
  }
  EXPECT_EQ(srv.connections.load(), 2);

  // A reply followed by stray bytes leaves its connection unused: they would
  // be taken for the next reply.
  ScriptedServer chatty([](const std::string&, int n) {
    // The second reply glued to the first stays unread, and reusing that connection would yield
    // body "fake". So each request opens its own connection, two in all.
    return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(n) +
                                     "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake",
                                 false};
  });
  for (const char* want : {"1", "2"}) {
    auto r = c.Do(Context::Background(), Request{.url = chatty.url() + "/info"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, want);
  }
  EXPECT_EQ(chatty.connections.load(), 2);

  // A POST never rides a kept connection: it could not be sent twice.
  auto post = c.Do(Context::Background(), Request{.method = "POST", .url = srv.url() + "/stop"});
  ASSERT_TRUE(post.has_value()) << post.error().message();
  EXPECT_EQ(srv.connections.load(), 3);
}

TEST(PlainHttp, SilentServerEndsAtTheTimeoutOrTheContext) {
  // The reply is empty and the connection stays open, so the client waits for headers that never
  // come.
  ScriptedServer srv([](const std::string&, int) { return ScriptedServer::Reply{"", false}; });
  auto timed = Get(srv.url() + "/info", 200ms);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(Is(timed.error(), ErrDeadlineExceeded)) << timed.error().message();
  EXPECT_NE(timed.error().message().find("(Client.Timeout exceeded while awaiting headers)"), std::string::npos);

  // The call below passes a 0s timeout and is expected to end with ErrCanceled from the cancel
  // after 100 ms; the 3 s bound shows that it ends promptly.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto cancelled = Get(srv.url() + "/info", 0s, 1 << 20, ctx);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(PlainHttp, StreamedBodyReadsInPiecesAndKeepsTheConnection) {
  ScriptedServer srv([](const std::string&, int n) {
    // The chunked body is "body" followed by the digit n, ended by a zero chunk; the connection
    // stays open for the next request.
    return ScriptedServer::Reply{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n1\r\n" + std::to_string(n) + "\r\n0\r\n\r\n",
        false};
  });
  Client c(Transport::NewPlain(), 5s);
  for (int i = 1; i <= 2; ++i) {
    auto r = c.Stream(Context::Background(), Request{.url = srv.url() + "/window"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string got;
    // A 3-byte buffer needs at least two reads for the five-byte body, so reads cross chunk
    // boundaries.
    char buf[3];
    for (;;) {
      auto n = r->body->Read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value()) << n.error().message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    // Closing after reading to the end lets the connection be reused, as the final count of one
    // connection shows.
    r->body->Close();
    EXPECT_EQ(got, "body" + std::to_string(i));
  }
  EXPECT_EQ(srv.connections.load(), 1);
}

}  // namespace
}  // namespace tq::http
