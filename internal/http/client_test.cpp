// The client as the agent uses it, through the transport of the target it
// runs on (our own on Linux, WinHTTP on Windows), against a loopback server.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/base/net.h"
#include "internal/http/http.h"
#include "internal/http/transport_testing.h"
#include "tests/support/loopback_http.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testing::NewTransport;
using testsupport::LoopbackHttpServer;
using testsupport::MiniRequest;
using testsupport::MiniResponse;

// The handler runs on the server's thread, so the captured request is guarded by the mutex on both
// sides.
TEST(Client, SendsRequestAsGivenAndReturnsResponse) {
  std::mutex mu;
  MiniRequest seen;
  LoopbackHttpServer srv([&](const MiniRequest& req, const Context&) {
    std::lock_guard lock(mu);
    seen = req;
    return MiniResponse{418, {{"X-Reply", "yes"}}, "teapot body"};
  });
  ASSERT_GT(srv.Start(), 0);
  Client c(NewTransport(), 5s);
  // The percent-encoded query must reach the server exactly as written.
  Request req{.method = "POST", .url = srv.url() + "/echo?a=b%20c"};
  req.headers = {{"Authorization", "Bearer tok"}};
  req.body = R"({"a":1})";
  auto before = std::chrono::system_clock::now();
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "teapot body");
  // The header is looked up by name without regard to case.
  EXPECT_EQ(r->header("x-reply"), "yes");
  // headers_at must fall between sending and returning.
  EXPECT_GE(r->headers_at, before);
  EXPECT_LE(r->headers_at, std::chrono::system_clock::now());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/echo?a=b%20c");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  // No defaults of the transport underneath leak into the request.
  for (const char* h : {"Content-Type", "Accept", "User-Agent", "Expect"}) EXPECT_EQ(seen.header(h), "<none>") << h;
}

// Five exchanges in sequence must share one server connection, which shows that kept-alive
// connections are reused.
TEST(Client, ReusesConnectionsAcrossCalls) {
  LoopbackHttpServer srv([](const MiniRequest&, const Context&) { return MiniResponse{200, {}, "ok"}; });
  ASSERT_GT(srv.Start(), 0);
  Client c(NewTransport(), 5s);
  for (int i = 0; i < 5; ++i) {
    auto r = c.Do(Context::Background(), Request{.url = srv.url() + "/x"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(srv.connections(), 1);
}

TEST(Client, FailuresNameMethodAndURL) {
  int port;
  {
    // The listener closes at the end of the block, so the port it got has nobody listening on it.
    auto ln = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(ln.has_value());
    port = ln->port();
  }
  Client c(NewTransport(), 5s);
  struct Case {
    std::string method, url, detail;
  };
  std::string closed = "http://127.0.0.1:" + std::to_string(port) + "/api";
  for (const Case& k : std::vector<Case>{
           {"POST", closed, ""},
           {"GET", "ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
           {"GET", "http://127.0.0.1:99999/x", ""},
       }) {
    auto r = c.Do(Context::Background(), Request{.method = k.method, .url = k.url});
    ASSERT_FALSE(r.has_value()) << k.url;
    // Every failure starts in the form "Post \"<url>\": ". The full text is compared only where it
    // is fixed.
    std::string prefix = (k.method == "POST" ? "Post \"" : "Get \"") + k.url + "\": ";
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    if (!k.detail.empty()) {
      EXPECT_EQ(r.error().message(), prefix + k.detail);
    }
  }
}

TEST(Client, BodyLimitAndTimeout) {
  LoopbackHttpServer srv([](const MiniRequest& req, const Context& stopping) {
    if (req.target == "/slow") (void)stopping.WaitFor(3s);
    return MiniResponse{200, {}, std::string(1000, 'x')};
  });
  ASSERT_GT(srv.Start(), 0);
  Client c(NewTransport(), 300ms);
  // A 1000-byte body against a limit of 999 fails. A limit of exactly 1000 passes, so the limit is
  // inclusive.
  auto big = c.Do(Context::Background(), Request{.url = srv.url() + "/big"}, 999);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message().find("response body larger than 999 bytes"), std::string::npos);
  EXPECT_TRUE(c.Do(Context::Background(), Request{.url = srv.url() + "/big"}, 1000).has_value());

  auto start = std::chrono::steady_clock::now();
  // The 300ms client timeout ends the exchange long before the server's 3s wait, and the error
  // says the wait was for headers.
  auto slow = c.Do(Context::Background(), Request{.url = srv.url() + "/slow"});
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded)) << slow.error().message();
  EXPECT_EQ(
      slow.error().message(),
      "Get \"" + srv.url() + "/slow\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Client, CancellationAbortsPromptly) {
  LoopbackHttpServer srv([](const MiniRequest&, const Context& stopping) {
    (void)stopping.WaitFor(5s);
    return MiniResponse{200, {}, "late"};
  });
  ASSERT_GT(srv.Start(), 0);
  // A zero client timeout leaves only the context to end an exchange.
  Client c(NewTransport(), 0s);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::chrono::steady_clock::time_point cancelled_at;
  // The canceller takes its own copy of cancel, and records when it fires so the delay until Do
  // returns can be measured.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto r = c.Do(ctx, Request{.url = srv.url() + "/slow"});
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message(), "Get \"" + srv.url() + "/slow\": context canceled");
  // The wake-up is immediate; the margin only absorbs a loaded machine.
  EXPECT_LT(returned_at - cancelled_at, 250ms);

  // A context deadline ends the exchange the same way.
  auto [dctx, dcancel] = WithTimeout(Context::Background(), 150ms);
  auto start = std::chrono::steady_clock::now();
  auto d = c.Do(dctx, Request{.url = srv.url() + "/slow"});
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(Is(d.error(), ErrDeadlineExceeded)) << d.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  dcancel();
}

// A large body arrives whole and in order through Stream; a stream can be
// closed early and cancelled mid-body.
TEST(Client, StreamsLargeBodies) {
  // 8 << 20 is 8,388,608 bytes. The byte pattern varies with position, so a dropped, repeated or
  // reordered chunk makes the comparison fail.
  constexpr size_t kSize = 8 << 20;
  auto byte_at = [](size_t i) { return static_cast<char>((i * 131 + i / 4096) & 0xff); };
  std::string blob(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) blob[i] = byte_at(i);
  LoopbackHttpServer srv([&](const MiniRequest&, const Context&) { return MiniResponse{200, {}, blob}; });
  ASSERT_GT(srv.Start(), 0);
  Client c(NewTransport(), 20s);

  auto s = c.Stream(Context::Background(), Request{.url = srv.url() + "/blob"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(s->header("Content-Length"), std::to_string(kSize));
  std::vector<char> buf(10007);
  std::string got;
  for (;;) {
    auto n = s->body->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == blob) << "body differs; " << got.size() << " bytes";
  s->body->Close();
  // Reading after Close is an error, not an end-of-body.
  EXPECT_FALSE(s->body->Read(buf.data(), buf.size()).has_value());

  // Closing after a few bytes leaves the client usable.
  auto early = c.Stream(Context::Background(), Request{.url = srv.url() + "/blob"});
  ASSERT_TRUE(early.has_value());
  ASSERT_TRUE(early->body->Read(buf.data(), 100).has_value());
  // Dropping the stream mid-body must leave the client able to complete a full exchange
  // afterwards.
  early->body.reset();
  EXPECT_TRUE(c.Do(Context::Background(), Request{.url = srv.url() + "/blob"}, kSize).has_value());

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto mid = c.Stream(ctx, Request{.url = srv.url() + "/blob"});
  ASSERT_TRUE(mid.has_value());
  ASSERT_TRUE(mid->body->Read(buf.data(), buf.size()).has_value());
  cancel();
  auto after = mid->body->Read(buf.data(), buf.size());
  // Whatever was already buffered may still be handed out, then the error.
  while (after.has_value() && *after > 0) after = mid->body->Read(buf.data(), buf.size());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), ErrCanceled));
}

// The upload is pulled from body_reader with Content-Length taken from body_size. The reader
// returns 0 once `off` reaches the end of `data`.
TEST(Client, StreamsRequestBodies) {
  std::mutex mu;
  MiniRequest seen;
  LoopbackHttpServer srv([&](const MiniRequest& req, const Context&) {
    std::lock_guard lock(mu);
    seen = req;
    return MiniResponse{200, {}, ""};
  });
  ASSERT_GT(srv.Start(), 0);
  Client c(NewTransport(), 5s);
  std::string data(300000, 'q');
  // One distinct byte in the middle makes a shifted or duplicated chunk show up in the comparison.
  data[12345] = 'z';
  size_t off = 0;
  Request req{.method = "PUT", .url = srv.url() + "/up"};
  req.body_size = data.size();
  req.body_reader = [&](char* buf, size_t cap) -> Result<size_t> {
    size_t n = data.copy(buf, cap, off);
    off += n;
    return n;
  };
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(data.size()));
    EXPECT_TRUE(seen.body == data);
  }

  // A reader that fails ends the exchange with its error.
  static const Error kBroken = Error::Sentinel("disk gone");
  req.body_reader = [](char*, size_t) -> Result<size_t> { return Fail(kBroken); };
  auto bad = c.Do(Context::Background(), req);
  ASSERT_FALSE(bad.has_value());
  // The transport's error wraps the reader's own error, so Is still finds the sentinel.
  EXPECT_TRUE(Is(bad.error(), kBroken)) << bad.error().message();
}

}  // namespace
}  // namespace tq::http
