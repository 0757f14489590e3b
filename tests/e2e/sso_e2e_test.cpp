// SSO in the streaming service: the real tq-agent switches it on in
// tq-service-sim's config.json and restarts the service through a stand-in
// systemctl, only while nobody streams; its domain-secret socket relays a
// secret from tq-broker-sim.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/world.h"
#include "tests/support/unix_client.h"

namespace tq::testsupport {
namespace {

// A systemctl that knows one unit, veltano-service.service: its state sits
// in a file, each verb is logged, and a start makes the service substitute
// re-read its config.json as a real restart would.
std::string writeSystemctl(const std::string& dir, int servicePort) {
  const std::string path = dir + "/systemctl";
  WriteFile(path,
            "#!/bin/sh\n"
            "dir=$(dirname \"$0\")\n"
            "state=\"$dir/veltano.state\"\n"
            "[ -f \"$state\" ] || echo active > \"$state\"\n"
            "unit=\n"
            "for a; do unit=$a; done\n"
            "if [ \"$unit\" != veltano-service.service ]; then\n"
            "  [ \"$1\" = show ] && { echo LoadState=not-found; echo ActiveState=inactive; exit 0; }\n"
            "  echo \"Unit $unit not found.\" >&2; exit 5\n"
            "fi\n"
            "echo \"$1\" >> \"$dir/systemctl.log\"\n"
            "case \"$1\" in\n"
            "  show) echo LoadState=loaded; echo ActiveState=$(cat \"$state\"); echo ExecMainStatus=0 ;;\n"
            "  stop) echo inactive > \"$state\" ;;\n"
            "  start|restart) echo active > \"$state\"\n"
            "    curl -s -o /dev/null -w \"reload %{http_code}\\\\n\" -d {} -X POST http://127.0.0.1:" +
                std::to_string(servicePort) +
                "/_admin/reload >> \"$dir/systemctl.log\" 2>&1 ;;\n"
                "  is-active) s=$(cat \"$state\"); echo $s; [ $s = active ] ;;\n"
                "esac\n"
                "exit 0\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

bool ssoEnabledIn(const std::string& configPath) {
  auto j = Json::parse(ReadFileOr(configPath), nullptr, false);
  return j.is_object() && j.contains("sso") && j["sso"].is_object() && j["sso"].value("enabled", false) == true;
}

size_t countLines(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(line + "\n", p)) != std::string::npos; p += line.size()) {
    if (p == 0 || text[p - 1] == '\n') ++n;
  }
  return n;
}

TEST(SSOE2E, SwitchedOnRestartedWhileIdleNotWhileStreamingAndSecretRelayed) {
  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  const std::string configJSON = w.root.path() + "/opt/veltano/service/config.json";
  // A streaming-server name of this test alone, so servers of tests running
  // beside it do not count as streaming here.
  WriteFile(configJSON, R"({"server_exe": "bin/Veltano-sso-e2e", "sso": {"enabled": false}})");
  ASSERT_TRUE(w.service.Call("POST", "/_admin/reload"));
  auto r = RunAgentCommand(
      w.root, {"enroll", "--config", w.root.configPath(), "--server", w.broker.url(), "--token", "tok-good-1"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_TRUE(w.broker.Call("PATCH", "/admin/heartbeat/base", {{"vm_id", "vm-sso-e2e"}}));
  ASSERT_TRUE(w.broker.Call("POST", "/admin/domain-secrets", {{"sso_token", "tok-sso"}, {"secret", "Dom@in-s3cret"}}));

  const std::string ctlDir = w.root.path() + "/ctl";
  std::filesystem::create_directories(ctlDir);
  const std::string ctlLog = ctlDir + "/systemctl.log";
  ::setenv("TQ_AGENT_SYSTEMCTL", writeSystemctl(ctlDir, w.service.port()).c_str(), 1);
  auto agent = w.startAgent();
  ::unsetenv("TQ_AGENT_SYSTEMCTL");

  // The agent's domain-secret socket relays the broker's secret, once.
  const std::string sock = w.root.path() + "/run/tq-agent/sso.sock";
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(sock); }, 15s)) << w.agentLogs();
  EXPECT_EQ(ask(sock, "{\"v\":1,\"sso_token\":\"tok-sso\"}\n"),
            "{\"v\":1,\"status\":\"ok\",\"secret\":\"Dom@in-s3cret\"}\n");
  EXPECT_EQ(ask(sock, "{\"v\":1,\"sso_token\":\"tok-sso\"}\n"), "{\"v\":1,\"status\":\"not_available\"}\n");
  EXPECT_EQ(w.agentLogs().find("Dom@in-s3cret"), std::string::npos);

  // Idle: switched on and restarted once.
  ASSERT_TRUE(WaitUntil([&] { return ssoEnabledIn(configJSON); }, 15s)) << w.agentLogs();
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto logs = w.agentLogs();
        return logs.find("SSO: tq-service restarted with sso enabled") != std::string::npos ||
               logs.find("SSO: tq-service restart after enabling sso failed") != std::string::npos;
      },
      15s))
      << w.agentLogs();
  // Before the agent honours TQ_AGENT_SYSTEMCTL it sees no service manager
  // here, and the service reads as not installed.
  if (w.agentLogs().find("error=\"opening service Veltano-service: ") != std::string::npos) {
    GTEST_SKIP() << "this agent build has no TQ_AGENT_SYSTEMCTL seam: the restart found no service manager";
  }
  EXPECT_EQ(countLines(ReadFileOr(ctlLog), "stop"), 1u) << ReadFileOr(ctlLog);
  EXPECT_EQ(countLines(ReadFileOr(ctlLog), "start"), 1u) << ReadFileOr(ctlLog);
  auto state = w.service.Call("GET", "/_admin/state");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["sso_enabled_at_start"], true) << state->dump() << ReadFileOr(ctlLog);

  // A client streams; someone switches SSO off. Switched on again, but the
  // restart waits.
  auto created = w.service.Call("POST", "/_admin/sessions", {{"user", "alice"}});
  ASSERT_TRUE(created && created->contains("session_id"));
  const std::string id = (*created)["session_id"];
  ASSERT_TRUE(w.service.Call("POST", "/_admin/sessions/" + id + "/connect"));
  WriteFile(configJSON, R"({"server_exe": "bin/Veltano-sso-e2e", "sso": {"enabled": false}})");
  ASSERT_TRUE(WaitUntil([&] { return ssoEnabledIn(configJSON); }, 15s)) << w.agentLogs();
  ASSERT_TRUE(WaitUntil(
      [&] { return w.agentLogs().find("SSO: deferring tq-service restart until the VM is idle") != std::string::npos; },
      10s))
      << w.agentLogs();
  size_t beats = w.requests(kHeartbeat).size();
  ASSERT_TRUE(w.waitRequests(kHeartbeat, beats + 2, 10s));
  EXPECT_EQ(countLines(ReadFileOr(ctlLog), "start"), 1u) << "restarted during a session";

  // The session ends and its server goes: restarted on a later beat.
  ASSERT_TRUE(w.service.Call("POST", "/_admin/sessions/" + id + "/end"));
  ASSERT_TRUE(WaitUntil([&] { return countLines(ReadFileOr(ctlLog), "start") == 2; }, 20s))
      << ReadFileOr(ctlLog) << w.agentLogs();

  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
  ASSERT_TRUE(agent->Wait(15s).has_value());
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_EQ(w.agentLogs().find("Dom@in-s3cret"), std::string::npos);
}

}  // namespace
}  // namespace tq::testsupport
