#include "internal/http/http.h"
#include "internal/http/transport_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/http_testing.h"
#include "tests/support/wait.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testing::NewTransport;
using testing::TempDir;
using testing::TestServer;

// Sleeps in a handler until the server stops or `d` passes.
void SlowHandler(TestServer& srv, std::chrono::milliseconds d) {
  (void)WaitUntil([&] { return srv.stopping(); }, d);
}

TEST(Escape, MatchesGoNetURL) {
  struct Case {
    std::string in, path, query;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
           {"a b", "a%20b", "a+b"},
           {"r/1;2,3?4", "r%2F1%3B2%2C3%3F4", "r%2F1%3B2%2C3%3F4"},
           {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
           {"100%!*'()\"#<>", "100%25%21%2A%27%28%29%22%23%3C%3E", "100%25%21%2A%27%28%29%22%23%3C%3E"},
           {"\xc3\xa9\n", "%C3%A9%0A", "%C3%A9%0A"},
       }) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

TEST(Client, SendsRequestAsGivenAndReturnsResponse) {
  TestServer srv;
  std::mutex mu;
  httplib::Headers seen;
  std::string seen_body, seen_method;
  srv.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen = req.headers;
      seen_body = req.body;
      seen_method = req.method;
    }
    res.status = 418;
    res.set_header("X-Reply", "yes");
    res.set_content("teapot body", "text/plain");
  });
  ASSERT_GT(srv.Start(), 0);
  Client c(NewTransport(), 5s);
  Request req;
  req.method = "POST";
  req.url = srv.url() + "/echo";
  req.headers = {{"Authorization", "Bearer tok"}};
  req.body = R"({"a":1})";
  auto before = std::chrono::system_clock::now();
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "teapot body");
  EXPECT_EQ(r->header("x-reply"), "yes");
  EXPECT_GE(r->headers_at, before);
  EXPECT_LE(r->headers_at, std::chrono::system_clock::now());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen_method, "POST");
  EXPECT_EQ(seen_body, R"({"a":1})");
  auto get = [&](const char* k) {
    auto it = seen.find(k);
    return it == seen.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(get("Authorization"), "Bearer tok");
  // No defaults of the transport library leak into the request.
  EXPECT_EQ(get("Content-Type"), "<none>");
  EXPECT_EQ(get("Expect"), "<none>");
  EXPECT_EQ(get("Accept"), "<none>");
}

TEST(Client, ReusesConnectionsAcrossCalls) {
  TestServer srv;
  std::mutex mu;
  std::set<int> ports;
  srv.server().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.insert(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  ASSERT_GT(srv.Start(), 0);
  Client c(NewTransport(), 5s);
  for (int i = 0; i < 5; ++i) {
    auto r = c.Do(Context::Background(), Request{.url = srv.url() + "/x"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(Client, TransportFailureNamesMethodAndURL) {
  int port = testing::FreePort();
  Client c(NewTransport(), 5s);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api";
  auto r = c.Do(Context::Background(), Request{.method = "POST", .url = url});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("Post \"" + url + "\": ", 0), 0u) << r.error().message();
}

TEST(Client, BodyLimitAndTimeout) {
  TestServer srv;
  srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'x'), "text/plain");
  });
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    SlowHandler(srv, 3000ms);
    res.set_content("late", "text/plain");
  });
  ASSERT_GT(srv.Start(), 0);

  Client c(NewTransport(), 300ms);
  auto big = c.Do(Context::Background(), Request{.url = srv.url() + "/big"}, 999);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message().find("response body larger than 999 bytes"), std::string::npos);
  EXPECT_TRUE(c.Do(Context::Background(), Request{.url = srv.url() + "/big"}, 1000).has_value());

  auto start = std::chrono::steady_clock::now();
  auto slow = c.Do(Context::Background(), Request{.url = srv.url() + "/slow"});
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded)) << slow.error().message();
  EXPECT_NE(slow.error().message().find("Client.Timeout exceeded while awaiting headers"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Client, CancellationAbortsPromptly) {
  TestServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    SlowHandler(srv, 5000ms);
    res.set_content("late", "text/plain");
  });
  ASSERT_GT(srv.Start(), 0);
  Client c(NewTransport(), 0s);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::chrono::steady_clock::time_point cancelled_at;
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  dcancel();
}

// A large body pulled through Stream arrives whole and in order; a stream
// can be closed early and cancelled mid-body.
TEST(Client, StreamsLargeBodies) {
  constexpr size_t kSize = 8 << 20;
  auto byte_at = [](size_t i) { return static_cast<char>((i * 131 + i / 4096) & 0xff); };
  TestServer srv;
  srv.server().Get("/blob", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::string chunk(std::min<size_t>(length, 64 << 10), '\0');
                               for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(offset + i);
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  ASSERT_GT(srv.Start(), 0);
  Client c(NewTransport(), 10s);

  auto s = c.Stream(Context::Background(), Request{.url = srv.url() + "/blob"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(s->header("Content-Length"), std::to_string(kSize));
  std::vector<char> buf(10007);
  size_t total = 0;
  bool same = true;
  for (;;) {
    auto n = s->body->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    for (size_t i = 0; i < *n && same; ++i) same = buf[i] == byte_at(total + i);
    total += *n;
  }
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(same);
  s->body->Close();
  EXPECT_FALSE(s->body->Read(buf.data(), buf.size()).has_value());

  // Closing after a few bytes leaves the client usable.
  auto early = c.Stream(Context::Background(), Request{.url = srv.url() + "/blob"});
  ASSERT_TRUE(early.has_value());
  ASSERT_TRUE(early->body->Read(buf.data(), 100).has_value());
  early->body.reset();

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

TEST(Client, StreamsRequestBodies) {
  TestServer srv;
  std::mutex mu;
  std::string got, method, length;
  srv.server().Put("/up", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    got = req.body;
    method = req.method;
    length = req.get_header_value("Content-Length");
    res.status = 200;
  });
  ASSERT_GT(srv.Start(), 0);
  Client c(NewTransport(), 5s);
  std::string data(300000, 'q');
  size_t off = 0;
  Request req{.method = "PUT", .url = srv.url() + "/up"};
  req.body_size = data.size();
  req.body_reader = [&](char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min(cap, data.size() - off);
    std::memcpy(buf, data.data() + off, n);
    off += n;
    return n;
  };
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::lock_guard lock(mu);
  EXPECT_EQ(method, "PUT");
  EXPECT_EQ(length, std::to_string(data.size()));
  EXPECT_EQ(got, data);
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = testing::MakePki(dir_.path());
    ASSERT_TRUE(pki_.ok) << "openssl CLI failed";
    srv_ = std::make_unique<TestServer>(pki_.cert_path, pki_.key_path);
    srv_->server().Get(
        "/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    ASSERT_GT(srv_->Start(), 0);
    url_ = "https://127.0.0.1:" + std::to_string(srv_->port()) + "/hello";
  }
  TempDir dir_;
  testing::Pki pki_;
  std::unique_ptr<TestServer> srv_;
  std::string url_;
};

TEST_F(TlsTest, PrivateRootIsAddedToSystemRoots) {
  Client trusted(NewTransport({.extra_ca_pem = testing::ReadFileText(pki_.ca_path)}), 5s);
  auto ok = trusted.Do(Context::Background(), Request{.url = url_});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");

  // Without the root, or with a file holding no certificate, the handshake fails.
  for (const std::string& pem : {std::string(), std::string("not a certificate\n")}) {
    Client plain(NewTransport({.extra_ca_pem = pem}), 5s);
    auto bad = plain.Do(Context::Background(), Request{.url = url_});
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message().find("certificate"), std::string::npos) << bad.error().message();
  }

  // Another CA's certificate next to ours: each PEM block counts.
  TempDir other_dir;
  auto other = testing::MakePki(other_dir.path(), "other");
  ASSERT_TRUE(other.ok);
  std::string both = "junk\n" + testing::ReadFileText(other.ca_path) + testing::ReadFileText(pki_.ca_path);
  Client mixed(NewTransport({.extra_ca_pem = both}), 5s);
  EXPECT_TRUE(mixed.Do(Context::Background(), Request{.url = url_}).has_value());
}

// The roots are parsed once per process and shared by every connection of
// every transport; a CA file is re-read when it changes, without a restart.
TEST_F(TlsTest, CaFileIsParsedOnceAndReReadWhenItChanges) {
  TempDir other_dir;
  auto other = testing::MakePki(other_dir.path(), "other");
  ASSERT_TRUE(other.ok);
  const std::string ca_file = (dir_.path() / "pinned.pem").string();
  testing::WriteFileText(ca_file, testing::ReadFileText(other.ca_path));

  // Two transports: each request below is a new TLS connection.
  Client a(NewTransport({.extra_ca_file = ca_file}), 5s);
  Client b(NewTransport({.extra_ca_file = ca_file}), 5s);
  auto bad = a.Do(Context::Background(), Request{.url = url_});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("certificate"), std::string::npos) << bad.error().message();
  const size_t builds = TrustStoreBuilds();
  ASSERT_FALSE(b.Do(Context::Background(), Request{.url = url_}).has_value());
  EXPECT_EQ(TrustStoreBuilds(), builds) << "second connection parsed the roots again";

  testing::WriteFileText(ca_file, testing::ReadFileText(pki_.ca_path));
  auto ok = a.Do(Context::Background(), Request{.url = url_});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");
  EXPECT_EQ(TrustStoreBuilds(), builds + 1);
  ASSERT_TRUE(b.Do(Context::Background(), Request{.url = url_}).has_value());
  EXPECT_EQ(TrustStoreBuilds(), builds + 1);

  // A file that vanishes keeps the roots it last had.
  std::filesystem::remove(ca_file);
  Client c(NewTransport({.extra_ca_file = ca_file}), 5s);
  EXPECT_TRUE(c.Do(Context::Background(), Request{.url = url_}).has_value());
}

// Handshakes on several threads at once share the stores.
TEST_F(TlsTest, ConcurrentHandshakesShareTheStore) {
  const std::string ca_file = (dir_.path() / "shared.pem").string();
  testing::WriteFileText(ca_file, testing::ReadFileText(pki_.ca_path));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      TransportOptions opts;
      if (i % 2 == 0)
        opts.extra_ca_file = ca_file;
      else
        opts.extra_ca_pem = testing::ReadFileText(pki_.ca_path);
      Client c(NewTransport(opts), 5s);
      for (int j = 0; j < 3; ++j) ok += c.Do(Context::Background(), Request{.url = url_}).has_value() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
}

}  // namespace
}  // namespace tq::http
