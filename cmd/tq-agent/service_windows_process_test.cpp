// tq-agent.exe run by the service control manager (Wine's services.exe here):
// created, started, heartbeats reach the broker substitute, stopped within
// the 20 s limit with exit code 0, deleted.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/net.h"
#include "internal/base/paths.h"
#include "internal/base/win32.h"
#include "internal/platform/scm.h"
#include "internal/platform/service_control.h"
#include "internal/platform/service_install.h"
#include "tests/support/env.h"

namespace tq::cli {
namespace {

using namespace std::chrono_literals;

// Host and port of the broker substitute's base URL.
struct HostPort {
  std::string host;
  int port = 0;
};

HostPort parseURL(std::string url) {
  url = url.substr(url.find("//") + 2);
  auto colon = url.rfind(':');
  return {url.substr(0, colon), std::stoi(url.substr(colon + 1))};
}

// One request to the substitute's admin side; the response body, or "" on
// any failure (the caller's expectations then fail with what it got).
std::string adminCall(const HostPort& at, const std::string& method, const std::string& target,
                      const std::string& body = "") {
  // Sends plain HTTP/1.1 over a raw TCP connection with Connection: close, so the response ends
  // when the server closes the connection.
  auto conn = TcpConn::Dial(Context::Background(), at.host, at.port, 5s);
  if (!conn) return "";
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      method, target, at.host, at.port, body.size(), body);
  if (!conn->Write(Context::Background(), req)) return "";
  // Reads until the server closes or the deadline passes. A read error or a zero-length read ends
  // the loop.
  conn->SetReadDeadline(TcpConn::Clock::now() + 30s);
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = conn->Read(Context::Background(), buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  // Headers end at the first blank line. The body is returned exactly as received, with no chunked
  // decoding.
  auto split = got.find("\r\n\r\n");
  return split == std::string::npos ? "" : got.substr(split + 4);
}

// Binding port 0 lets the system pick a port, which is returned after the listener closes; 0 is
// returned if listening fails. Another process can take the port before the agent binds it.
int freePort() {
  auto ln = TcpListener::Listen("127.0.0.1", 0);
  return ln ? ln->port() : 0;
}

// One request on the agent's domain-secret pipe; what came back.
std::string askSecretPipe(const std::string& request) {
  // Tries to open the pipe up to 50 times, 100 ms apart (about 5 s), since the service may not
  // have created it yet.
  const std::wstring path = win32::Widen(SSOSocketPath());
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 50 && h == INVALID_HANDLE_VALUE; ++i) {
    h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) Sleep(100);
  }
  if (h == INVALID_HANDLE_VALUE) return "<no pipe: " + win32::MessageText(GetLastError()) + ">";
  DWORD n = 0;
  // The request goes out in one write. The reply is then read until the server closes its end or a
  // read fails.
  WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &n, nullptr);
  std::string got;
  char buf[256];
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  CloseHandle(h);
  return got;
}

// Creates the parent directories first and truncates any existing file.
void writeFile(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

TEST(AgentService, RunsUnderTheManagerHeartbeatsAndStopsInTime) {
  const char* url = std::getenv("TQ_TEST_BROKER_URL");
  // The test needs the broker substitute's URL from the environment and is skipped without it.
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "no broker substitute (TQ_TEST_BROKER_URL unset)";
  const HostPort broker = parseURL(url);
  // Tests that use the machine's data directory take turns.
  auto lock = LockFile::Acquire(std::string(std::getenv("TEMP")) + "\\tq-agent-machine-dirs.lock",
                                {.attempts = 1800, .retryDelay = 100ms});
  // Acquiring must succeed and yield a lock. 1800 attempts 100 ms apart allow about three minutes
  // of waiting for other tests.
  ASSERT_TRUE(lock && lock->has_value());
  // The steady-clock suffix keeps agent IDs and service names distinct between runs. The fixed
  // 9-character "svc-test-" prefix is what substr(9) strips for the service name.
  const std::string agentID =
      "svc-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  // Parsing with exceptions off yields a discarded value on malformed JSON, which then fails the
  // object check below.
  auto token = nlohmann::json::parse(
      adminCall(broker, "POST", "/admin/tokens", nlohmann::json{{"agent_id", agentID}}.dump()), nullptr, false);
  ASSERT_TRUE(token.is_object() && token["jwt"].is_string()) << token.dump();

  // The service runs with the manager's environment, so it uses the
  // machine's data directory (of this test's Wine prefix); it is removed
  // again when the test made it.
  const std::filesystem::path data(DataDir());
  // Records whether these directories existed, so cleanup removes only what this test created.
  const bool dataExisted = std::filesystem::exists(data);
  const bool bundlesExisted = std::filesystem::exists(data / "diagnostics");
  // Credentials are written directly, so the service starts already enrolled with the substitute's
  // token.
  writeFile(data / "credentials.json",
            nlohmann::json{{"agent_id", agentID}, {"jwt", token["jwt"]}, {"server_url", url}}.dump());
  std::string tmp = std::string(std::getenv("TEMP") ? std::getenv("TEMP") : ".") + "\\tq-svc-XXXXXX";
  ASSERT_TRUE(testsupport::MakeUniqueDir(tmp));
  const std::string config = tmp + "\\config.yaml";
  // 1 s heartbeats keep the wait short. Each listen port comes from its own freePort call.
  writeFile(config, fmt::format("server:\n  url: {}\nagent:\n  heartbeat_interval: 1s\n  listen_port: {}\n"
                                "tq_service:\n  address: 127.0.0.1\n  port: {}\n",
                                url, freePort(), freePort()));
  // Clears the substitute's recorded requests, so later queries see only this run's traffic.
  adminCall(broker, "DELETE", "/admin/requests");

  auto installer = platform::NewScmServiceInstaller();
  auto control = platform::NewScmServiceControl();
  const Context ctx = Context::Background();
  const std::string name = "tq-agent-test-" + agentID.substr(9);
  platform::ServiceDefinition def{.name = name,
                                  .displayName = name,
                                  .description = "agent service test",
                                  .executable = TQ_AGENT_EXE,
                                  .arguments = "run --config \"" + config + "\""};
  auto installed = installer->Install(ctx, def);
  ASSERT_TRUE(installed) << installed.error().message();
  Status started = control->Start(ctx, name);
  EXPECT_TRUE(started) << started.error().message();

  // Heartbeats of this agent reach the broker.
  auto beats = nlohmann::json::parse(
      adminCall(broker, "GET", "/admin/requests/wait?path=/api/v1/agent/heartbeat&count=2&timeout_ms=60000"), nullptr,
      false);
  // The wait endpoint returns once two heartbeats are recorded or 60 s have passed.
  ASSERT_TRUE(beats.is_object()) << beats.dump();
  ASSERT_GE(beats["requests"].size(), 2u) << beats.dump();
  // The bearer token must be the one written to credentials.json.
  EXPECT_EQ(beats["requests"][0]["headers"]["Authorization"], "Bearer " + token["jwt"].get<std::string>());
  // The process probe answered (no streaming server here).
  EXPECT_EQ(beats["requests"][0]["json"]["local_streams"]["observed"], true) << beats["requests"][0].dump();
  // The domain-secret pipe is served; this test is not LocalSystem, so it is
  // refused before anything reaches the broker.
  EXPECT_EQ(askSecretPipe("{\"v\":1,\"sso_token\":\"t\"}\n"), "{\"v\":1,\"status\":\"error\"}\n");
  auto running = control->Query(ctx, name);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->is(platform::ServiceState::Running));

  // collect_diagnostics: a bundle collected from this machine, masked,
  // packed and uploaded to the broker's storage target.
  auto presigned =
      nlohmann::json::parse(adminCall(broker, "POST", "/admin/presign", R"({"name":"win-diag"})"), nullptr, false);
  // The presigned URL from the substitute is where the bundle is uploaded.
  ASSERT_TRUE(presigned.is_object() && presigned["url"].is_string()) << presigned.dump();
  // The bundle_id must match the presign name "win-diag", since the upload is looked up by that
  // name below.
  nlohmann::json command{{"id", "diag-win-1"},
                         {"type", "collect_diagnostics"},
                         {"payload",
                          {{"bundle_id", "win-diag"},
                           {"presigned_put_url", presigned["url"]},
                           {"scope", {{"components", {"agent", "system", "network", "policies"}}}}}}};
  // The policy that allows it rides in the same reply and applies first.
  adminCall(broker, "POST", "/admin/heartbeat/queue",
            nlohmann::json{{"commands", {command}},
                           {"agent_policies", {{"allow_diagnostics", true}, {"heartbeat_interval_sec", 10}}}}
                .dump());
  // Polls every 500 ms, for up to 60 s, until some heartbeat reports a result for this command ID.
  // Unparsable responses are skipped, and the sleep still runs as the loop step.
  nlohmann::json result;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       result.is_null() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(500ms)) {
    auto seen =
        nlohmann::json::parse(adminCall(broker, "GET", "/admin/requests?path=/api/v1/agent/heartbeat"), nullptr, false);
    if (!seen.is_object()) continue;
    for (const auto& beat : seen["requests"])
      for (const auto& r : beat["json"].value("command_results", nlohmann::json::array()))
        if (r.value("command_id", "") == "diag-win-1") result = r;
  }
  ASSERT_FALSE(result.is_null()) << "no result for collect_diagnostics";
  EXPECT_EQ(result["status"], "success") << result.dump();
  EXPECT_EQ(result["result"]["storage_mode"], "s3") << result.dump();
  EXPECT_EQ(result["result"]["manifest"]["os"], "windows") << result.dump();
  auto uploads = nlohmann::json::parse(adminCall(broker, "GET", "/admin/uploads"), nullptr, false);
  bool uploaded = false;
  // The upload must exist under the bundle name with exactly the size the agent reported.
  for (const auto& u : uploads.value("uploads", nlohmann::json::array()))
    uploaded |= u["name"] == "win-diag" && u["size"] == result["result"]["size_bytes"];
  EXPECT_TRUE(uploaded) << uploads.dump();

  // The 20 s window is measured from the stop request and checked every 100 ms. A failed query
  // counts as not stopped.
  auto stopAsked = std::chrono::steady_clock::now();
  Status stopped = control->Stop(ctx, name);
  EXPECT_TRUE(stopped) << stopped.error().message();
  bool down = false;
  while (!down && std::chrono::steady_clock::now() < stopAsked + 20s) {
    down = control->Query(ctx, name).value_or(platform::ServiceStatus{}).is(platform::ServiceState::Stopped);
    if (!down) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(down) << "the agent service did not stop within 20 s";
  auto st = control->Query(ctx, name);
  ASSERT_TRUE(st);
  // The manager records exit code 0, so the agent reported a clean stop.
  EXPECT_EQ(st->win32ExitCode, 0u);
  // The stop went through the agent's own shutdown: its last beat says so.
  auto all =
      nlohmann::json::parse(adminCall(broker, "GET", "/admin/requests?path=/api/v1/agent/heartbeat"), nullptr, false);
  ASSERT_TRUE(all.is_object() && !all["requests"].empty()) << all.dump();
  auto secrets =
      nlohmann::json::parse(adminCall(broker, "GET", "/admin/requests?path=/api/v1/agent/sso/secret"), nullptr, false);
  // No secret request reached the broker, which shows the pipe refused the caller inside the
  // agent.
  EXPECT_TRUE(secrets.is_object() && secrets["requests"].empty()) << secrets.dump();
  // The last heartbeat carries the single reason agent_stopping, so it was sent during the agent's
  // own shutdown.
  EXPECT_EQ(all["requests"].back()["json"]["desktop_readiness"]["reasons"], nlohmann::json::array({"agent_stopping"}))
      << all["requests"].back().dump();
  EXPECT_TRUE(installer->Uninstall(ctx, name));

  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  // Each directory is removed only if this test created it; error_code overloads keep cleanup from
  // throwing.
  if (!dataExisted) std::filesystem::remove_all(data, ec);
  // The collected bundle's work directory.
  if (!bundlesExisted) std::filesystem::remove_all(data / "diagnostics", ec);
}

}  // namespace
}  // namespace tq::cli
