// The transport through a real proxy (tinyproxy): fixed and environment
// proxies, and HTTPS tunnelled with CONNECT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/http/http.h"
#include "internal/http/transport_testing.h"
#include "tests/support/http_testing.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testing::NewTransport;
using testing::TempDir;
using testing::TestServer;

// Each test gets its own temp directory, a tinyproxy started in it, and a TestServer whose /via
// handler echoes the request's Via header. The response body therefore shows whether a proxy
// carried the request.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp skips the test body too.
    if (!testing::Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy not installed (/usr/bin/tinyproxy)";
    proxy_ = std::make_unique<testing::Tinyproxy>(dir_.path());
    ASSERT_TRUE(proxy_->ready()) << "tinyproxy did not start";
    srv_.server().Get("/via", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Via"), "text/plain");
    });
    ASSERT_GT(srv_.Start(), 0);
  }
  TempDir dir_;
  std::unique_ptr<testing::Tinyproxy> proxy_;
  TestServer srv_;
};

TEST_F(ProxyTest, FixedProxyCarriesRequestsAndIgnoresEnvironment) {
  // NO_PROXY covers the server while the transport is made, yet the body must still carry the
  // proxy's Via, so a fixed proxy ignores that variable.
  setenv("NO_PROXY", "127.0.0.1", 1);
  auto t = NewTransport({.proxy = proxy_->url()});
  unsetenv("NO_PROXY");
  auto r = Client(t, 5s).Do(Context::Background(), Request{.url = srv_.url() + "/via"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(r->body.find("tinyproxy"), std::string::npos) << r->body;
}

// A name under .invalid never resolves, so only the proxy can answer it (with
// its own error page); loopback always goes direct, NO_PROXY or not.
TEST_F(ProxyTest, EnvironmentProxyInBothLetterCasesNeverForLoopback) {
  struct Case {
    const char* var;
    const char* no_proxy_var;
  };
  const std::string remote = "http://upstream.invalid/via";
  for (const Case& c : {Case{"HTTP_PROXY", "NO_PROXY"}, Case{"http_proxy", "no_proxy"}}) {
    // Both transports are made before the variables are unset: one with only the proxy variable,
    // one with NO_PROXY added.
    setenv(c.var, proxy_->url().c_str(), 1);
    auto proxied = NewTransport();
    setenv(c.no_proxy_var, "upstream.invalid", 1);
    auto bypass = NewTransport();
    unsetenv(c.var);
    unsetenv(c.no_proxy_var);
    auto r = Client(proxied, 5s).Do(Context::Background(), Request{.url = remote});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_NE(r->body.find("tinyproxy"), std::string::npos) << c.var;
    // The bypass transport dials upstream.invalid itself, which cannot resolve.
    EXPECT_FALSE(Client(bypass, 5s).Do(Context::Background(), Request{.url = remote}).has_value()) << c.no_proxy_var;
    const std::string port = std::to_string(srv_.port());
    for (const char* host : {"127.0.0.1", "localhost", "LOCALHOST"}) {
      auto d = Client(proxied, 5s)
                   .Do(Context::Background(), Request{.url = std::string("http://") + host + ":" + port + "/via"});
      ASSERT_TRUE(d.has_value()) << host << ": " << d.error().message();
      // An empty Via shows that the request went direct.
      EXPECT_EQ(d->body, "") << c.var << " applied to " << host;
    }
  }
  // The proxy log must never mention the server's port, so no loopback request passed through it.
  EXPECT_EQ(proxy_->log().find(":" + std::to_string(srv_.port())), std::string::npos) << proxy_->log();
}

TEST_F(ProxyTest, HttpsTunnelsThroughProxy) {
  auto pki = testing::MakePki(dir_.path());
  ASSERT_TRUE(pki.ok);
  TestServer tls(pki.cert_path, pki.key_path);
  tls.server().Get("/hello",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  ASSERT_GT(tls.Start(), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/hello";
  setenv("HTTPS_PROXY", proxy_->url().c_str(), 1);
  // The CA from MakePki is passed as extra roots, so the test server's certificate can be
  // verified.
  auto t = NewTransport({.extra_ca_pem = testing::ReadFileText(pki.ca_path)});
  unsetenv("HTTPS_PROXY");
  auto r = Client(t, 5s).Do(Context::Background(), Request{.url = url});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "secure");
  // The CONNECT entry in the log shows that the TLS session was tunnelled through the proxy.
  EXPECT_NE(proxy_->log().find("CONNECT"), std::string::npos) << proxy_->log();
}

}  // namespace
}  // namespace tq::http
