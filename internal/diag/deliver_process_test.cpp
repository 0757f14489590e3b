// The bundle upload through a forward proxy taken from the environment, as
// the agent's broker transport does when server.proxy is empty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "internal/base/fs.h"
#include "internal/diag/deliver.h"
#include "tests/support/http_testing.h"

namespace tq::diag {
namespace {

TEST(DeliverProxyTest, PutGoesThroughTheEnvironmentProxyButNeverForLoopback) {
  if (!http::testing::Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy not installed (/usr/bin/tinyproxy)";
  testsupport::TempDir dir("diag-proxy");
  http::testing::Tinyproxy proxy(dir.path());
  ASSERT_TRUE(proxy.ready());
  std::mutex mu;
  std::string via, body;
  http::testing::TestServer srv;
  srv.server().Put("/upload/b", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    via = req.get_header_value("Via");
    body = req.body;
    res.status = 200;
  });
  ASSERT_GT(srv.Start(), 0);

  std::string payload(300000, 'z');
  std::string path = dir.path().string() + "/bundle.tar.gz.tmp";
  ASSERT_TRUE(WriteFileAtomic(path, payload, 0600));
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  auto transport = http::Transport::New({});
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(transport);
  http::Client client(*transport, std::chrono::nanoseconds(0));

  // A storage host by name goes to the proxy (which cannot resolve it here).
  auto remote = putPresignedFile(Context::Background(), client, "http://storage.invalid/upload/b?X-Amz-Signature=s",
                                 path, static_cast<int64_t>(payload.size()));
  EXPECT_FALSE(remote.has_value());
  EXPECT_NE(proxy.log().find("storage.invalid"), std::string::npos) << proxy.log();

  // Loopback never does: the body arrives whole and unproxied.
  auto st = putPresignedFile(Context::Background(), client, srv.url() + "/upload/b?X-Amz-Signature=s", path,
                             static_cast<int64_t>(payload.size()));
  ASSERT_TRUE(st) << st.error().message();
  std::lock_guard lk(mu);
  EXPECT_EQ(via, "");
  EXPECT_EQ(body, payload);
}

}  // namespace
}  // namespace tq::diag
