// The domain-secret socket relaying to the real broker substitute.
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "internal/broker/client.h"
#include "internal/ssosocket/server.h"
#include "tests/support/log_capture.h"
#include "tests/support/procs.h"
#include "tests/support/unix_client.h"

namespace tq::ssosocket {
namespace {

using namespace std::chrono_literals;
using testsupport::ask;

constexpr char kNotAvailable[] = "{\"v\":1,\"status\":\"not_available\"}\n";
constexpr char kError[] = "{\"v\":1,\"status\":\"error\"}\n";
// Characters the reply must escape, and one that must not end up in any log.
constexpr char kSecret[] = "D0m@in<Pass>&\"word\"";

std::string request(const std::string& token) { return "{\"v\":1,\"sso_token\":\"" + token + "\"}\n"; }

TEST(SecretRelay, EveryBrokerOutcome) {
  testsupport::AgentRoot root;
  testsupport::Sim broker("tq-broker-sim", {"--port", "0"}, root);
  ASSERT_TRUE(broker.ready());
  auto jwt = broker.Call("POST", "/admin/tokens", {{"agent_id", "agent-1"}});
  ASSERT_TRUE(jwt && jwt->contains("jwt"));
  ASSERT_TRUE(broker.Call("POST", "/admin/domain-secrets", {{"sso_token", "tok-1"}, {"secret", kSecret}}));

  auto logs = std::make_shared<log::Capture>();
  auto level = std::make_shared<log::LevelVar>(log::Level::Debug);
  log::Logger logger(log::NewTextHandler(logs, {.level = level}));
  auto client = broker::Client::NewClient(broker.url(), "", "", logger);
  ASSERT_TRUE(client.has_value());
  (*client)->SetJWT((*jwt)["jwt"].get<std::string>());

  const std::string path = root.path() + "/run/tq-agent/sso.sock";
  auto server = Server::New(std::make_shared<BrokerSecrets>(*client), {}, logger, {.socketPath = path});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [server, ctx] { return server->Run(ctx); });
  ASSERT_TRUE(server->WaitListening(5s));

  // Issued, then the same token again: the broker refuses the replay.
  std::string want =
      std::string("{\"v\":1,\"status\":\"ok\",\"secret\":\"D0m@in\\u003cPass\\u003e\\u0026\\\"word\\\"\"}\n");
  EXPECT_EQ(ask(path, request("tok-1")), want);
  EXPECT_EQ(ask(path, request("tok-1")), kNotAvailable);
  EXPECT_TRUE(logs->contains("msg=\"sso socket: domain secret replay denied by broker\" peer=0"));
  // Unknown token: 404.
  EXPECT_EQ(ask(path, request("tok-unknown")), kNotAvailable);

  // A broker slower than the call's budget: "not available", after the budget.
  ASSERT_TRUE(broker.Call("POST", "/admin/faults", {{"path", "/api/v1/agent/sso/secret"}, {"delay_ms", 2500}}));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(path, request("tok-unknown")), kNotAvailable);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2400ms);
  EXPECT_TRUE(
      logs->contains("msg=\"sso socket: domain secret not available\" peer=0 reason=\"fetching domain secret: "))
      << logs->text();

  // A broker failure: "error".
  ASSERT_TRUE(broker.Call("POST", "/admin/faults", {{"path", "/api/v1/agent/sso/secret"}, {"status", 500}}));
  EXPECT_EQ(ask(path, request("tok-unknown")), kError);
  EXPECT_TRUE(logs->contains("reason=\"domain secret fetch: unexpected HTTP 500\"")) << logs->text();

  // The broker gone: "not available".
  (void)broker.Call("POST", "/admin/shutdown");
  (void)broker.program().Wait(10s);
  EXPECT_EQ(ask(path, request("tok-1")), kNotAvailable);

  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());

  // Even at debug level the secret is in no log line and no file.
  EXPECT_EQ(logs->text().find("D0m@in"), std::string::npos) << logs->text();
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(testsupport::ReadFileOr(e.path().string()).find("D0m@in"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace tq::ssosocket
