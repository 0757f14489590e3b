// The general transport's own behaviour: framing shared with the plain
// client, kept connections for every method, redirects, proxies from the
// environment, TLS verification texts and session resumption.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/http/http.h"
#include "internal/http/resolve.h"
#include "internal/http/scripted_server_testing.h"
#include "internal/http/transport_testing.h"
#include "internal/http/trust.h"
#include "tests/support/http_testing.h"
#include "tests/support/wait.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testing::NewTransport;
using testing::ScriptedServer;
using testing::TempDir;
using testing::TestServer;

TEST(NetTransport, ReadsRepliesAsThePlainClientDoes) {
  Client c(NewTransport(), 5s);
  for (const auto& k : testing::FramingCases()) {
    ScriptedServer srv([&](const std::string&, int) { return ScriptedServer::Reply{k.reply}; });
    auto r = c.Do(Context::Background(), Request{.url = srv.url() + "/info"}, 1 << 20);
    ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().message();
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->body, k.body) << k.name;
  }
  for (const auto& k : testing::HostileCases()) {
    ScriptedServer srv([&](const std::string&, int) { return ScriptedServer::Reply{k.reply}; });
    auto r = c.Do(Context::Background(), Request{.url = srv.url() + "/info"}, 1 << 20);
    ASSERT_FALSE(r.has_value()) << k.name;
    std::string want = k.error;
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, srv.url() + "/info");
    EXPECT_NE(r.error().message().find(want), std::string::npos) << k.name << ": " << r.error().message();
  }
}

// A POST rides the kept connection too; when the server dropped it (here:
// reads the request and closes without a reply) the POST goes once more on
// a new one. A streamed body cannot be sent twice, so it takes a new one.
TEST(NetTransport, KeptConnectionForPostAndOneRetryWhenItWasDropped) {
  std::mutex mu;
  std::vector<std::string> heads;
  ScriptedServer srv([&](const std::string& head, int n) {
    std::lock_guard lk(mu);
    heads.push_back(head);
    if (n == 2) return ScriptedServer::Reply{"", true};
    return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(n), false};
  });
  Client c(NewTransport(), 5s);
  for (const char* want : {"1", "3", "4"}) {
    auto r = c.Do(Context::Background(), Request{.method = "POST", .url = srv.url() + "/beat", .body = "{}"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, want);
  }
  EXPECT_EQ(srv.connections.load(), 2);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(heads.size(), 4u);
    EXPECT_EQ(heads[1], heads[2]) << "the retry is not the same request";
  }

  std::string data = "streamed";
  Request up{.method = "PUT", .url = srv.url() + "/up"};
  up.body_size = data.size();
  bool sent = false;
  up.body_reader = [&](char* buf, size_t cap) -> Result<size_t> {
    if (sent) return size_t{0};
    sent = true;
    std::memcpy(buf, data.data(), std::min(cap, data.size()));
    return data.size();
  };
  auto r = c.Do(Context::Background(), up);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(srv.connections.load(), 3);
}

// 301/302/303 turn a POST into a GET without its body, 307 keeps both;
// Authorization is not sent to another host.
TEST(NetTransport, FollowsRedirectsLikeCurl) {
  std::mutex mu;
  std::vector<std::string> heads;
  std::string elsewhere;  // the same server under another name
  ScriptedServer srv([&](const std::string& head, int) {
    std::lock_guard lk(mu);
    heads.push_back(head);
    std::string first = head.substr(0, head.find('\n'));
    auto redirect = [](int code, const std::string& to) {
      return ScriptedServer::Reply{
          fmt::format("HTTP/1.1 {} Moved\r\nLocation: {}\r\nContent-Length: 5\r\n\r\nmoved", code, to), false};
    };
    if (first.starts_with("POST /a ")) return redirect(302, "b?x=1");
    if (first.starts_with("POST /keep ")) return redirect(307, "/kept");
    if (first.starts_with("POST /away ")) return redirect(303, elsewhere);
    return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false};
  });
  {
    std::lock_guard lk(mu);
    elsewhere = "http://localhost" + srv.url().substr(srv.url().rfind(':')) + "/there";
  }
  Client c(NewTransport(), 5s);
  struct Case {
    std::string path, want_first;
    bool body_kept, auth_kept;
  };
  for (const Case& k : std::vector<Case>{{"/a", "GET /b?x=1 HTTP/1.1", false, true},
                                         {"/keep", "POST /kept HTTP/1.1", true, true},
                                         {"/away", "GET /there HTTP/1.1", false, false}}) {
    {
      std::lock_guard lk(mu);
      heads.clear();
    }
    Request req{.method = "POST", .url = srv.url() + k.path, .body = "payload"};
    req.headers = {{"Authorization", "Bearer secret"}};
    auto r = c.Do(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    std::lock_guard lk(mu);
    ASSERT_EQ(heads.size(), 2u) << k.path;
    EXPECT_TRUE(heads[1].starts_with(k.want_first)) << heads[1];
    EXPECT_EQ(heads[1].find("payload") != std::string::npos, k.body_kept) << heads[1];
    EXPECT_EQ(heads[1].find("Bearer secret") != std::string::npos, k.auth_kept) << heads[1];
  }
}

// Plain requests through an environment proxy name the whole URL and carry
// the proxy's credentials; NO_PROXY entries match a host and its subdomains
// (ports and a leading dot ignored), "*" every host. Hosts under .invalid
// never resolve, so only the proxy can answer them.
TEST(NetTransport, EnvironmentProxyAndNoProxyList) {
  std::mutex mu;
  std::string seen;
  ScriptedServer proxy([&](const std::string& head, int) {
    std::lock_guard lk(mu);
    seen = head;
    return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nvia", false};
  });
  const std::string proxy_url = "http://us%40r:p%3Ass@" + proxy.url().substr(7);
  struct Case {
    std::string no_proxy, host;
    bool proxied;
  };
  for (const Case& k : std::vector<Case>{{"", "a.example.invalid", true},
                                         {".example.invalid", "a.example.invalid", false},
                                         {"example.invalid:8080", "example.invalid", false},
                                         {"other.invalid, example.invalid", "deep.a.example.invalid", false},
                                         {"example.invalid", "badexample.invalid", true},
                                         {"*", "a.example.invalid", false}}) {
    setenv("HTTP_PROXY", proxy_url.c_str(), 1);
    setenv("NO_PROXY", k.no_proxy.c_str(), 1);
    auto t = NewTransport();
    unsetenv("HTTP_PROXY");
    unsetenv("NO_PROXY");
    const std::string url = "http://" + k.host + "/x?y=1";
    auto r = Client(t, 5s).Do(Context::Background(), Request{.url = url});
    EXPECT_EQ(r.has_value(), k.proxied) << k.no_proxy << " / " << k.host;
    if (!k.proxied || !r) continue;
    std::lock_guard lk(mu);
    EXPECT_TRUE(seen.starts_with("GET " + url + " HTTP/1.1\n")) << seen;
    // "us@r:p:ss" in Base64.
    EXPECT_NE(seen.find("Proxy-Authorization: Basic dXNAcjpwOnNz"), std::string::npos) << seen;
  }
}

// A resolver that hangs holds one thread per name: a lookup of a name still
// being looked up waits for that one, each caller only as long as its own
// deadline; once it finished, the next caller asks the resolver again.
TEST(NetTransport, LookupsOfANameStillBeingLookedUpShareOne) {
  static std::atomic<int> calls{0};
  static std::mutex mu;
  static std::condition_variable cv;
  static bool answer = false;
  auto previous = detail::SetHostLookupForTesting([](const std::string& host, std::vector<std::string>& addrs) {
    calls++;
    std::unique_lock lk(mu);
    cv.wait(lk, [] { return answer; });
    if (host != "known.invalid") return EAI_NONAME;
    addrs.push_back("192.0.2.7");
    return 0;
  });
  auto release = [] {
    {
      std::lock_guard lk(mu);
      answer = true;
    }
    cv.notify_all();
  };
  // Whatever happens below, no lookup is left hanging and the real one returns.
  struct Restore {
    std::function<void()> undo;
    ~Restore() { undo(); }
  } restore{[&] {
    release();
    detail::SetHostLookupForTesting(previous);
  }};
  auto resolve = [](const std::string& host, std::chrono::milliseconds wait) {
    return detail::Resolve(Context::Background(), host, std::chrono::steady_clock::now() + wait);
  };
  for (int i = 0; i < 4; ++i) {
    auto r = resolve("known.invalid", 30ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "dial tcp: lookup known.invalid: i/o timeout");
  }
  // (The lookup threads may start after their callers gave up.)
  EXPECT_TRUE(WaitUntil([] { return calls.load() >= 1; }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(resolve("other.invalid", 30ms).has_value());
  EXPECT_TRUE(WaitUntil([] { return calls.load() >= 2; }));
  EXPECT_EQ(calls.load(), 2) << "another name has a lookup of its own";

  // A caller waiting when the answer comes gets it (one that came too late
  // for the running lookup asks afresh and gets the same answer).
  std::thread answerer([&] {
    std::this_thread::sleep_for(50ms);
    release();
  });
  auto known = resolve("known.invalid", 10s);
  answerer.join();
  ASSERT_TRUE(known.has_value()) << known.error().message();
  EXPECT_EQ(*known, std::vector<std::string>{"192.0.2.7"});
  // Finished lookups leave the table: the resolver is asked again.
  const int before = calls.load();
  EXPECT_TRUE(WaitUntil([&] {
    auto r = resolve("other.invalid", 10s);
    EXPECT_EQ(r ? "" : r.error().message(), "dial tcp: lookup other.invalid: no such host");
    return calls.load() > before;
  }));
}

// Certificates made by the openssl CLI: a CA, leaves from it that are good,
// expired or for another name, and a leaf from a CA nobody trusts.
class TlsCerts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    auto ca = [&](const std::string& name) {
      return "openssl req -x509 " + ec + " -days 30 -subj /CN=" + name +
             " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
             name + ".key -out " + name + ".pem";
    };
    auto leaf = [&](const std::string& ca, const std::string& name, const std::string& san, const std::string& days) {
      return "printf 'basicConstraints=CA:FALSE\\nsubjectAltName=" + san + "\\n' > " + name + ".ext && openssl req " +
             ec + " -subj /CN=" + name + " -keyout " + name + ".key -out " + name + ".csr && openssl x509 -req -in " +
             name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days " + days + " -extfile " +
             name + ".ext -out " + name + ".pem";
    };
    std::string cmd = "cd '" + dir_->path().string() + "' && (" + ca("ca") + " && " +
                      leaf("ca", "good", "IP:127.0.0.1,DNS:localhost", "30") + " && " +
                      leaf("ca", "expired", "IP:127.0.0.1,DNS:localhost", "-1") + " && " +
                      leaf("ca", "other", "DNS:broker.other.test", "30") + " && " + ca("rogue") + " && " +
                      leaf("rogue", "rogue-leaf", "IP:127.0.0.1,DNS:localhost", "30") + ") >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the test certificates"; }
  static std::string Path(const std::string& f) { return (dir_->path() / f).string(); }

  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

// Serves one scripted reply over TLS to every connection, then ends the
// connection with close_notify (or, when `clean` is false, just closes it).
class TlsScriptedServer {
 public:
  TlsScriptedServer(const std::string& cert, const std::string& key, std::string reply, bool clean = true)
      : reply_(std::move(reply)), clean_(clean) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // the listener was shut down
        Serve(c);
        close(c);
      }
    });
  }
  ~TlsScriptedServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve(int c) {
    SSL* s = SSL_new(ctx_);
    SSL_set_fd(s, c);
    if (SSL_accept(s) == 1) {
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(s, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      bool sent = true;
      for (size_t off = 0; off < reply_.size() && sent;) {
        int n = SSL_write(s, reply_.data() + off, static_cast<int>(std::min<size_t>(reply_.size() - off, 16384)));
        sent = n > 0;
        off += sent ? static_cast<size_t>(n) : 0;
      }
      if (clean_ && sent) SSL_shutdown(s);
    }
    SSL_free(s);
  }

  std::string reply_;
  bool clean_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The shared reply tables, through TLS.
TEST_F(TlsCerts, ReadsRepliesThroughTls) {
  Client c(NewTransport({.extra_ca_file = Path("ca.pem")}), 5s);
  for (const auto& k : testing::FramingCases()) {
    TlsScriptedServer srv(Path("good.pem"), Path("good.key"), k.reply);
    auto r = c.Do(Context::Background(), Request{.url = srv.url() + "/info"}, 1 << 20);
    ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().message();
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->body, k.body) << k.name;
  }
  for (const auto& k : testing::HostileCases()) {
    TlsScriptedServer srv(Path("good.pem"), Path("good.key"), k.reply);
    auto r = c.Do(Context::Background(), Request{.url = srv.url() + "/info"}, 1 << 20);
    ASSERT_FALSE(r.has_value()) << k.name;
    std::string want = k.error;
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, srv.url() + "/info");
    EXPECT_NE(r.error().message().find(want), std::string::npos) << k.name << ": " << r.error().message();
  }
  // A body that runs to the end of the connection is whole only when the
  // peer ends TLS properly; a bare close may be a cut.
  TlsScriptedServer cut(Path("good.pem"), Path("good.key"), "HTTP/1.1 200 OK\r\n\r\nuntil cl", false);
  auto r = c.Do(Context::Background(), Request{.url = cut.url() + "/info"});
  ASSERT_FALSE(r.has_value()) << r->body;
}

// The texts curl gave, which doctor classifies.
TEST_F(TlsCerts, VerificationFailuresReadAsBefore) {
  struct Case {
    const char* cert;
    const char* host;
    std::string want;  // "" = success
  };
  const std::vector<Case> cases = {
      {"good", "127.0.0.1", ""},
      {"good", "localhost", ""},
      {"expired", "127.0.0.1", "SSL certificate problem: certificate has expired"},
      {"other", "127.0.0.1", "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"other", "localhost", "SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {"rogue-leaf", "localhost", "SSL certificate problem: unable to get local issuer certificate"},
  };
  for (const Case& k : cases) {
    TestServer srv(Path(std::string(k.cert) + ".pem"), Path(std::string(k.cert) + ".key"));
    srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    ASSERT_GT(srv.Start(), 0);
    // Gone before the server, so no kept connection holds up its stop.
    Client c(NewTransport({.extra_ca_file = Path("ca.pem")}), 5s);
    std::string url = "https://" + std::string(k.host) + ":" + std::to_string(srv.port()) + "/";
    auto r = c.Do(Context::Background(), Request{.url = url});
    if (k.want.empty()) {
      ASSERT_TRUE(r.has_value()) << k.cert << "@" << k.host << ": " << r.error().message();
      EXPECT_EQ(r->body, "hi");
    } else {
      ASSERT_FALSE(r.has_value()) << k.cert << "@" << k.host;
      EXPECT_EQ(r.error().message(), "Get \"" + url + "\": " + k.want);
    }
  }
}

// A TLS connection is kept for the next request of any method.
TEST_F(TlsCerts, KeepsTlsConnections) {
  TestServer srv(Path("good.pem"), Path("good.key"));
  std::mutex mu;
  std::set<int> ports;
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    ports.insert(req.remote_port);
    res.set_content("hi", "text/plain");
  };
  srv.server().Get("/", handler);
  srv.server().Post("/", handler);
  ASSERT_GT(srv.Start(), 0);
  Client c(NewTransport({.extra_ca_file = Path("ca.pem")}), 5s);
  std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
  for (const char* method : {"GET", "POST", "GET"}) {
    auto r = c.Do(Context::Background(), Request{.method = method, .url = url, .body = "{}"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(ports.size(), 1u);
}

// SSL_CERT_FILE adds its roots to those of the system directory, as it does
// for OpenSSL itself. Where to look is settled once per process, so the check
// runs in a fresh one, with a directory that looks hashed but lacks the CA.
TEST_F(TlsCerts, RootsOfSslCertFileAreTrustedBesideAHashedDirectory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string hashed = Path("hashed");
        std::filesystem::create_directories(hashed);
        std::filesystem::copy_file(Path("rogue.pem"), hashed + "/00000000.0");
        ::setenv("SSL_CERT_DIR", hashed.c_str(), 1);
        ::setenv("SSL_CERT_FILE", Path("ca.pem").c_str(), 1);
        TlsScriptedServer srv(Path("good.pem"), Path("good.key"), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
        Client c(NewTransport({}), 5s);
        auto r = c.Do(Context::Background(), Request{.url = srv.url() + "/"});
        if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
        // The child made its own certificates and ends without the suite's
        // teardown: it removes them itself.
        std::error_code ec;
        std::filesystem::remove_all(dir_->path(), ec);
        std::_Exit(r && r->body == "hi" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A new connection to a server seen before resumes its TLS session.
TEST_F(TlsCerts, NewConnectionsResumeTheSession) {
  TestServer srv(Path("good.pem"), Path("good.key"));
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Connection", "close");
    res.set_content("hi", "text/plain");
  });
  ASSERT_GT(srv.Start(), 0);
  Client c(NewTransport({.extra_ca_file = Path("ca.pem")}), 5s);
  std::string url = "https://localhost:" + std::to_string(srv.port()) + "/";
  ASSERT_TRUE(c.Do(Context::Background(), Request{.url = url}).has_value());
  const size_t before = detail::TlsResumptions();
  for (int i = 0; i < 3; ++i) {
    auto r = c.Do(Context::Background(), Request{.url = url});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  EXPECT_EQ(detail::TlsResumptions(), before + 3);

  // Another transport has sessions of its own.
  Client other(NewTransport({.extra_ca_file = Path("ca.pem")}), 5s);
  ASSERT_TRUE(other.Do(Context::Background(), Request{.url = url}).has_value());
  EXPECT_EQ(detail::TlsResumptions(), before + 3);
}

}  // namespace
}  // namespace tq::http
