// The simulators on loopback and a config.yaml pointing the agent at them,
// shared by the end-to-end tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/timefmt.h"
#include "tests/support/procs.h"

namespace tq::testsupport {

using namespace std::chrono_literals;

inline constexpr char kHeartbeat[] = "/api/v1/agent/heartbeat";
inline constexpr char kEnroll[] = "/api/v1/agent/enroll";

// The simulators and a config.yaml pointing the agent at them.
struct World {
  AgentRoot root;
  int listenPort = FreePort();
  Sim broker{"tq-broker-sim", {"--port", "0", "--enroll-token", "tok-good-1"}, root};
  Sim service{"tq-service-sim",
              {"--port", "0", "--agent-events", "127.0.0.1:" + std::to_string(listenPort), "--push-retry-ms", "100"},
              root};

  explicit World(const std::string& heartbeat = "1s") {
    WriteFile(root.configPath(),
              "agent:\n  heartbeat_interval: " + heartbeat + "\n  listen_port: " + std::to_string(listenPort) +
                  "\ntq_service:\n  port: " + std::to_string(service.port()) + "\nlogging:\n  level: debug\n");
  }

  std::unique_ptr<Program> startAgent() {
    return std::make_unique<Program>("tq-agent", std::vector<std::string>{"run", "--config", root.configPath()}, root,
                                     root.path() + "/agent.out");
  }

  // The broker's log of agent requests on one path.
  std::vector<Json> requests(const std::string& path) const {
    auto r = broker.Call("GET", "/admin/requests?path=" + path);
    std::vector<Json> out;
    if (r && r->contains("requests")) {
      for (auto& e : (*r)["requests"]) out.push_back(e);
    }
    return out;
  }
  bool waitRequests(const std::string& path, size_t n, std::chrono::milliseconds limit) const {
    return WaitUntil([&] { return requests(path).size() >= n; }, limit);
  }

  // Every line the agent logged, file and standard error.
  std::string agentLogs() const { return ReadFileOr(root.logFile()) + ReadFileOr(root.path() + "/agent.out"); }
};

inline std::string jwtOf(const std::string& credentials) {
  auto j = Json::parse(credentials, nullptr, false);
  if (j.is_discarded() || !j.contains("jwt")) return "";
  return j["jwt"].get<std::string>();
}

inline SysTime requestTime(const Json& r) {
  auto t = ParseRFC3339(r["time"].get<std::string>());
  return t ? *t : ZeroTime();
}

}  // namespace tq::testsupport
