#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/http/http.h"
#include "tests/support/loopback_http.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;
using testsupport::MiniRequest;
using testsupport::MiniResponse;

// Answers every request with the bytes the handler returns for it (given the
// request as read and its number across connections), then closes the
// connection if asked. Counts connections and requests.
class RawServer {
 public:
  struct Reply {
    std::string bytes;
    bool close = true;
  };
  using Handler = std::function<Reply(const std::string& head, int n)>;

  explicit RawServer(Handler h) : handler_(std::move(h)) {
    auto ln = TcpListener::Listen("127.0.0.1", 0);
    if (!ln) return;
    ln_ = std::make_unique<TcpListener>(std::move(*ln));
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept(ctx_);
        if (!c) return;
        ++connections;
        auto conn = std::make_shared<TcpConn>(std::move(*c));
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        threads_.emplace_back([this, conn] { serve(*conn); });
      }
    });
  }
  ~RawServer() {
    cancel_();
    if (ln_) ln_->Close();
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->Close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(ln_->port()); }

  std::atomic<int> connections{0};
  std::atomic<int> requests{0};

 private:
  void serve(TcpConn& conn) {
    for (;;) {
      std::string head;
      size_t length = 0;
      for (;;) {
        auto line = conn.ReadLine(ctx_, 64 * 1024);
        if (!line) return;
        if (line->empty()) break;
        if (ToLower(line->substr(0, 15)) == "content-length:") length = std::stoull(line->substr(15));
        head += *line + "\n";
      }
      std::string body(length, '\0');
      for (size_t got = 0; got < length;) {
        auto n = conn.Read(ctx_, body.data() + got, length - got);
        if (!n || *n == 0) return;
        got += *n;
      }
      Reply r = handler_(head + body, ++requests);
      if (!r.bytes.empty() && !conn.Write(ctx_, r.bytes)) return;
      if (r.close) {
        conn.Close();
        return;
      }
    }
  }

  Handler handler_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_ = [] {};
  std::unique_ptr<TcpListener> ln_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<TcpConn>> conns_;
  std::vector<std::thread> threads_;
};

Result<Response> Get(const std::string& url, std::chrono::nanoseconds timeout = 5s, size_t max_body = 1 << 20,
                     const Context& ctx = Context::Background()) {
  Client c(Transport::NewPlain(), timeout);
  return c.Do(ctx, Request{.url = url}, max_body);
}

TEST(PlainHttp, SendsTheRequestAsGiven) {
  std::mutex mu;
  MiniRequest seen;
  LoopbackHttpServer srv([&](const MiniRequest& req, const Context&) {
    std::lock_guard lk(mu);
    seen = req;
    return MiniResponse{418, {{"X-Reply", "yes"}}, "teapot"};
  });
  ASSERT_GT(srv.Start(), 0);
  Client c(Transport::NewPlain(), 5s);
  Request req{.method = "POST", .url = srv.url() + "/stop?data=%7B%22a%22%3A1%7D"};
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{}";
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "teapot");
  EXPECT_EQ(r->header("x-reply"), "yes");
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/stop?data=%7B%22a%22%3A1%7D");
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Content-Length"), "2");
  EXPECT_EQ(seen.body, "{}");
}

TEST(PlainHttp, ResponseFraming) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n", 200,
       "abc0123456789"},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200, "ok"},
      {"to end of connection", "HTTP/1.1 200 OK\r\n\r\nuntil close", 200, "until close"},
      {"HTTP/1.0 bare line ends", "HTTP/1.0 201 Created\nContent-Length: 2\n\nhi", 201, "hi"},
      {"interim then final", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"no reason phrase", "HTTP/1.1 500\r\nContent-Length: 0\r\n\r\n", 500, ""},
  };
  for (const Case& c : cases) {
    RawServer srv([&](const std::string&, int) { return RawServer::Reply{c.reply}; });
    auto r = Get(srv.url() + "/info");
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

TEST(PlainHttp, HostileResponsesFailWithAClearError) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing", "", "Get \"URL\": EOF"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "Get \"URL\": unexpected EOF"},
      {"truncated head", "HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP response"},
      {"bad header line", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line"},
      {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", "malformed MIME header line"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length \"-1\""},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "bad Content-Length"},
      {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       "malformed chunked encoding"},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXX0\r\n\r\n",
       "malformed chunked encoding"},
      {"truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", "unexpected EOF"},
      {"endless line", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'), "line too long"},
      {"endless head",
       "HTTP/1.1 200 OK\r\n" +
           [] {
             std::string s;
             for (int i = 0; i < 2000; ++i) s += "X-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
             return s;
           }(),
       "header too large"},
      {"body over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n",
       "response body larger than 1048576 bytes"},
      {"chunked over the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(1 << 20, 'x') +
           "\r\n1\r\nx\r\n0\r\n\r\n",
       "response body larger than 1048576 bytes"},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "unexpected 101"},
  };
  for (const Case& c : cases) {
    RawServer srv([&](const std::string&, int) { return RawServer::Reply{c.reply}; });
    auto r = Get(srv.url() + "/info");
    ASSERT_FALSE(r.has_value()) << c.name;
    std::string want = c.error;
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, srv.url() + "/info");
    EXPECT_NE(r.error().message().find(want), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(PlainHttp, RefusesWhatItDoesNotSpeakOrWouldInject) {
  Client c(Transport::NewPlain(), 5s);
  auto https = c.Do(Context::Background(), Request{.url = "https://127.0.0.1:1/"});
  ASSERT_FALSE(https.has_value());
  EXPECT_EQ(https.error().message(), "Get \"https://127.0.0.1:1/\": unsupported protocol scheme \"https\"");

  RawServer srv(
      [](const std::string&, int) { return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; });
  Request injected{.url = srv.url() + "/"};
  injected.headers = {{"X-A", "v\r\nX-Evil: 1"}};
  auto r = c.Do(Context::Background(), injected);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("invalid header \"X-A\""), std::string::npos) << r.error().message();
  EXPECT_EQ(srv.requests.load(), 0);
}

TEST(PlainHttp, KeepsConnectionsForGetAndRetriesOneTheServerClosed) {
  // The first connection serves two GETs and is then closed by the server
  // without notice; the third GET must go again on a new connection.
  RawServer srv([](const std::string&, int n) {
    return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(n), n == 2};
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
  RawServer chatty([](const std::string&, int n) {
    return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(n) +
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
  RawServer srv([](const std::string&, int) { return RawServer::Reply{"", false}; });
  auto timed = Get(srv.url() + "/info", 200ms);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(Is(timed.error(), ErrDeadlineExceeded)) << timed.error().message();
  EXPECT_NE(timed.error().message().find("(Client.Timeout exceeded while awaiting headers)"), std::string::npos);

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
  RawServer srv([](const std::string&, int n) {
    return RawServer::Reply{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n1\r\n" + std::to_string(n) + "\r\n0\r\n\r\n",
        false};
  });
  Client c(Transport::NewPlain(), 5s);
  for (int i = 1; i <= 2; ++i) {
    auto r = c.Stream(Context::Background(), Request{.url = srv.url() + "/window"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string got;
    char buf[3];
    for (;;) {
      auto n = r->body->Read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value()) << n.error().message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    r->body->Close();
    EXPECT_EQ(got, "body" + std::to_string(i));
  }
  EXPECT_EQ(srv.connections.load(), 1);
}

}  // namespace
}  // namespace tq::http
