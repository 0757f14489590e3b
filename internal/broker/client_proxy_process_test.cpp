// The broker client through a real proxy (tinyproxy): the configured proxy
// and the environment's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "internal/broker/client.h"
#include "tests/support/fake_broker.h"
#include "tests/support/http_testing.h"

namespace tq::broker {
namespace {

using http::testing::TempDir;
using testing::FakeBroker;
using testing::MakeClient;

// Each test starts its own tinyproxy under a temporary directory and a fake broker that always
// answers 200 with an empty data object, so a heartbeat succeeds whenever it reaches the broker.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hosts without tinyproxy skip these tests rather than fail them.
    if (!http::testing::Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy not installed (/usr/bin/tinyproxy)";
    proxy_ = std::make_unique<http::testing::Tinyproxy>(dir_.path());
    ASSERT_TRUE(proxy_->ready()) << "tinyproxy did not start";
    fb_.Reply(200, R"({"data":{}})");
  }
  TempDir dir_;
  std::unique_ptr<http::testing::Tinyproxy> proxy_;
  FakeBroker fb_;
};

TEST_F(ProxyTest, ServerProxySetting) {
  auto c = MakeClient(fb_.url(), "", proxy_->url());
  ASSERT_TRUE(c->Heartbeat(Context::Background(), {}).has_value());
  // tinyproxy stamps a Via header on what it forwards, so finding it at the fake broker shows that
  // the request went through the configured proxy.
  EXPECT_NE(fb_.seen().at(0).header("Via").find("tinyproxy"), std::string::npos);
}

// The environment proxy carries remote brokers but never loopback ones.
TEST_F(ProxyTest, EnvironmentProxyWhenNoneConfigured) {
  // HTTP_PROXY is set only while the two clients are built, so the calls made after unsetenv show
  // that the proxy choice was fixed at construction.
  setenv("HTTP_PROXY", proxy_->url().c_str(), 1);
  auto local = MakeClient(fb_.url());
  auto remote = MakeClient("http://broker.invalid");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(local->Heartbeat(Context::Background(), {}).has_value());
  EXPECT_EQ(fb_.seen().at(0).header("Via"), "<none>");
  // broker.invalid cannot resolve, so the heartbeat fails; the proxy log naming it shows the
  // request was still handed to the proxy.
  EXPECT_FALSE(remote->Heartbeat(Context::Background(), {}).has_value());
  EXPECT_NE(proxy_->log().find("broker.invalid"), std::string::npos) << proxy_->log();
}

}  // namespace
}  // namespace tq::broker
