/*
 * Exercises the Windows HTTP transport from the outside: each test builds a Client over
 * NewTransport and checks what Do returns against a scripted TCP peer, loopback HTTP servers
 * acting as proxy and origin, PEM fixtures, or a TLS server started outside the test. Fixture and
 * Der turn the fixture files into the PEM text and DER bytes that CheckChainWithRoots and the
 * extra-root options take. Proxy variables are set only around the NewTransport call and removed
 * before any request, so whatever proxying follows must come from what the transport captured.
 * Some expectations tolerate differences in what the platform's HTTP stack accepts or reports.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/win32.h"
#include "internal/http/cert_check.h"
#include "internal/http/http.h"
#include "internal/http/transport_testing.h"
#include "tests/support/env.h"
#include "tests/support/loopback_http.h"
#include "tests/support/source_dir.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testing::NewTransport;
using testsupport::LoopbackHttpServer;
using testsupport::MiniRequest;
using testsupport::MiniResponse;

// Reads the file as raw bytes from tests/fixtures/tls in the source tree; a missing file yields an
// empty string, which is why ChainCheckAgainstExtraRoots asserts that ca is not empty.
std::string Fixture(const std::string& name) {
  std::ifstream in(testsupport::SourceDir() + "/tests/fixtures/tls/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// DER of the first certificate block of a PEM text.
std::string Der(const std::string& pem) {
  // Only the first BEGIN/END pair is found, so any later certificates in the text are ignored.
  auto b = pem.find("-----BEGIN CERTIFICATE-----");
  auto e = pem.find("-----END CERTIFICATE-----");
  std::string b64;
  // 27 is the length of the BEGIN marker, so the scan starts just after it; line breaks are
  // dropped, leaving bare base64 text.
  for (size_t i = b + 27; i < e; ++i)
    if (pem[i] != '\n' && pem[i] != '\r') b64 += pem[i];
  static const std::string kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Base64 decoding: each character adds 6 bits to val, and bits counts those beyond a whole byte,
  // starting at -8. Four characters go -2, 4 (emit, then -4), 2 (emit, then -6), 0 (emit, then
  // -8), giving three bytes.
  int val = 0, bits = -8;
  for (char c : b64) {
    // Padding ends the data; any leftover bits are dropped.
    if (c == '=') break;
    val = (val << 6) + static_cast<int>(kAlpha.find(c));
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

// A peer that breaks off a body, answers garbage or sends endless headers
// gives an error in bounded time, never a short body reported as whole.
TEST(WinHttp, HostileResponsesFail) {
  struct Case {
    const char* name;
    std::string reply;
    bool wine_lenient = false;  // Wine's WinHTTP takes it as a whole response
  };
  for (const Case& k : std::vector<Case>{
           {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"},
           {"not HTTP", "SSH-2.0-OpenSSH_9.0\r\n\r\n"},
           {"header without end", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(1 << 20, 'a'), true},
           {"chunk size garbage", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", true},
       }) {
    SCOPED_TRACE(k.name);
    if (k.wine_lenient && win32::RunningUnderWine()) continue;
    // Port 0 lets the system choose a free port, which is read back through ln->port() to build
    // the URL.
    auto ln = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(ln.has_value());
    // The peer reads one line of the request, up to 64 KiB, then writes the canned reply and
    // closes. The client therefore sees only the reply's own framing, or the lack of it.
    std::thread peer([&] {
      auto c = ln->Accept(Context::Background());
      if (!c) return;
      (void)c->ReadLine(Context::Background(), 1 << 16);
      (void)c->Write(Context::Background(), k.reply);
      c->Close();
    });
    // The 5 s client timeout is the bound, and the check below allows only 500 ms beyond it, so no
    // case may end later than the timeout.
    Client c(NewTransport(), 5s);
    auto start = std::chrono::steady_clock::now();
    auto r = c.Do(Context::Background(), Request{.url = "http://127.0.0.1:" + std::to_string(ln->port()) + "/x"});
    // On an unexpected success, the message shows what was accepted, for example status 200 with
    // only the ten bytes of the cut-short body.
    EXPECT_FALSE(r.has_value()) << "status " << r->status << ", body \"" << r->body << "\"";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5500ms);
    ln->Close();
    peer.join();
  }
}

// The environment's proxy is taken when the transport is made; loopback and
// NO_PROXY hosts go direct; a fixed proxy wins over the environment.
TEST(WinHttp, ProxyFromEnvironmentAndFixed) {
  // targets is appended to from the proxy's handler thread and read at the end, hence the mutex.
  std::mutex mu;
  std::vector<std::string> targets;
  LoopbackHttpServer proxy([&](const MiniRequest& req, const Context&) {
    std::lock_guard lock(mu);
    targets.push_back(req.target);
    return MiniResponse{200, {}, "via proxy"};
  });
  ASSERT_GT(proxy.Start(), 0);
  LoopbackHttpServer direct([](const MiniRequest&, const Context&) { return MiniResponse{200, {}, "direct"}; });
  ASSERT_GT(direct.Start(), 0);

  // Both variables exist only while NewTransport runs; the client then works with a clean
  // environment.
  testsupport::SetEnv("HTTP_PROXY", proxy.url());
  // One entry is an exact host and one is a leading-dot suffix; each is checked below.
  testsupport::SetEnv("NO_PROXY", "skip.invalid,.other.invalid");
  auto env_transport = NewTransport();
  testsupport::UnsetEnv("HTTP_PROXY");
  testsupport::UnsetEnv("NO_PROXY");
  Client c(env_transport, 5s);

  // .invalid names never resolve, so a successful body here can only have come through the proxy.
  auto r = c.Do(Context::Background(), Request{.url = "http://broker.invalid/api/v1/x"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  // The direct server is on loopback, and its body tells which server answered.
  auto loop = c.Do(Context::Background(), Request{.url = direct.url() + "/y"});
  ASSERT_TRUE(loop.has_value()) << loop.error().message();
  EXPECT_EQ(loop->body, "direct");
  for (const char* host : {"skip.invalid", "a.other.invalid"}) {
    auto skipped = c.Do(Context::Background(), Request{.url = std::string("http://") + host + "/z"});
    // Bypassed hosts are dialed directly and cannot resolve, so a failure shows that the proxy was
    // skipped.
    EXPECT_FALSE(skipped.has_value()) << host << " went through the proxy";
  }

  // This transport is made with the variables already unset, and it must send a request with an
  // explicit non-default port through the given proxy.
  Client fixed(NewTransport({.proxy = proxy.url()}), 5s);
  auto f = fixed.Do(Context::Background(), Request{.url = "http://other.invalid:8080/p"});
  ASSERT_TRUE(f.has_value()) << f.error().message();
  std::lock_guard lock(mu);
  // Wine names the default port in the absolute form, Windows does not.
  for (auto& t : targets)
    if (auto p = t.find(":80/"); p != std::string::npos) t.erase(p, 3);
  // Exactly two requests may reach the proxy, both in absolute form; the loopback and NO_PROXY
  // requests must not appear.
  EXPECT_EQ(targets, (std::vector<std::string>{"http://broker.invalid/api/v1/x", "http://other.invalid:8080/p"}));
}

// The chain is given as DER strings, and the extra roots as PEM text that may hold several
// certificates mixed with other text.
TEST(WinHttp, ChainCheckAgainstExtraRoots) {
  const std::string ca = Fixture("ca.pem"), other = Fixture("other-ca.pem"), server = Fixture("server.pem");
  ASSERT_FALSE(ca.empty());
  struct Case {
    const char* name;
    std::string roots;
    bool ok;
  };
  for (const Case& k : std::vector<Case>{
           {"issuing CA", ca, true},
           {"among other text and roots", "junk\n" + other + ca, true},
           {"server certificate itself", server, true},
           {"another CA", other, false},
           {"no certificate", "not a certificate\n", false},
           {"nothing", "", false},
       }) {
    // Only the server certificate is passed as the chain, so success needs its issuer, or the
    // certificate itself, among the roots.
    Status st = CheckChainWithRoots({Der(server)}, k.roots);
    EXPECT_EQ(st.has_value(), k.ok) << k.name << ": " << (st ? "" : st.error().message());
    // Every rejection, including roots that are empty or hold no certificate, must be reported as
    // an unknown authority.
    if (!k.ok && !st) {
      EXPECT_EQ(st.error().message(), "x509: certificate signed by unknown authority") << k.name;
    }
  }
  // A chain entry that is not DER must fail even when the correct root is given.
  EXPECT_FALSE(CheckChainWithRoots({"garbage"}, ca).has_value());
}

// TLS end to end needs a server the Windows build cannot make itself: the
// test pass starts the host's `openssl s_server` with the fixture
// certificate and names its port in TQ_TEST_TLS_PORT.
TEST(WinHttp, ExtraRootsAddToTheSystemStore) {
  const char* port = std::getenv("TQ_TEST_TLS_PORT");
  // An empty value counts as unset, so the test skips rather than building a URL with no port.
  if (port == nullptr || *port == '\0') GTEST_SKIP() << "no TLS server (TQ_TEST_TLS_PORT unset)";
  // By name: Wine matches DNS names only, not the address entries.
  const std::string url = std::string("https://localhost:") + port + "/";
  const std::string ca = Fixture("ca.pem"), other = Fixture("other-ca.pem");

  // The fixture CA is not in the system store, so without extra roots the handshake must fail.
  Client plain(NewTransport(), 10s);
  auto bad = plain.Do(Context::Background(), Request{.url = url});
  ASSERT_FALSE(bad.has_value());
  // Wine says only that the handshake failed; Windows names the certificate.
  EXPECT_TRUE(bad.error().message().find(": tls: ") != std::string::npos ||
              bad.error().message().find(": x509: ") != std::string::npos)
      << bad.error().message();

  // The counter is read before the trusted transport is made, so the difference counts only that
  // transport's store.
  const size_t builds = TrustStoreBuilds();
  Client trusted(NewTransport({.extra_ca_pem = other + ca}), 10s);
  // Two requests go through one transport, and the check after the loop expects exactly one store
  // build for both.
  for (int i = 0; i < 2; ++i) {
    auto ok = trusted.Do(Context::Background(), Request{.url = url});
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->status, 200);
  }
  EXPECT_EQ(TrustStoreBuilds(), builds + 1) << "roots parsed more than once";

  // other is a valid CA that did not issue the server certificate, so the refusal must name the
  // authority.
  Client wrong(NewTransport({.extra_ca_pem = other}), 10s);
  auto refused = wrong.Do(Context::Background(), Request{.url = url});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("certificate signed by unknown authority"), std::string::npos)
      << refused.error().message();

  // A CA file is re-read when it changes, without a new transport.
  std::string dir = std::string(std::getenv("TEMP") ? std::getenv("TEMP") : ".") + "/tq-ca-XXXXXX";
  ASSERT_TRUE(testsupport::MakeUniqueDir(dir));
  const std::string file = dir + "/broker-ca.pem";
  // trunc replaces the whole file on each write, so after the second write the file holds only ca.
  auto write = [&](const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  };
  write(other);
  Client from_file(NewTransport({.extra_ca_file = file}), 10s);
  // The file first holds only the wrong CA, so this request fails.
  EXPECT_FALSE(from_file.Do(Context::Background(), Request{.url = url}).has_value());
  // The same client, with no new transport, must pick up the rewritten file on its next request.
  write(ca + "\n");
  auto now_ok = from_file.Do(Context::Background(), Request{.url = url});
  EXPECT_TRUE(now_ok.has_value()) << now_ok.error().message();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tq::http
