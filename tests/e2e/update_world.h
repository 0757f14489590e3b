// An installed, enrolled agent under tq-systemctl-sim with the guard in
// place, and the broker offering releases to it: the stage for update tests.
#pragma once

#include <filesystem>
#include <string>

#include "tests/e2e/world.h"

namespace tq::testsupport {

struct UpdateWorld {
  World w{"1s"};
  std::string agentID, instanceID;

  std::string sim() const { return BinDir() + "/tq-systemctl-sim"; }
  std::string data() const { return w.root.dataDir(); }

  ShellResult ctl(const std::string& args) const {
    return RunShell("TQ_AGENT_ROOT=" + w.root.path() + " " + sim() + " " + args);
  }
  std::string show(const std::string& unit, const std::string& prop) const {
    auto r = ctl("show --value -p " + prop + " " + unit);
    return r.out.substr(0, r.out.find('\n'));
  }

  ShellResult agent(const std::string& args) const {
    return RunShell("TQ_AGENT_ROOT=" + w.root.path() + " TQ_AGENT_SYSTEMCTL=" + sim() +
                    " HTTP_PROXY= HTTPS_PROXY= http_proxy= https_proxy= " + BinDir() + "/tq-agent " + args);
  }

  // Installs and enrolls; `gate` (settle,interval,good,max) shortens the
  // guard's health gate, empty keeps the built-in one.
  bool setUp(const std::string& gate) {
    if (!w.broker.ready() || !w.service.ready()) return false;
    std::filesystem::create_directories(data());
    // Only the testing build of the guard lets the environment shorten its gate.
    std::string guard = gate.empty() ? "/tq-agent-update" : "/testing/tq-agent-update";
    std::filesystem::copy_file(BinDir() + guard, data() + "/tq-agent-update");
    if (auto r = agent("install"); r.code != 0) return failed("install", r);
    if (!gate.empty()) {
      std::string unit = w.root.path() + "/etc/systemd/system/tq-agent-update.service";
      WriteFile(unit, ReadFileOr(unit) + "Environment=TQ_GUARD_TEST_HEALTH_GATE=" + gate + "\n");
    }
    auto e = agent("enroll --server " + w.broker.url() + " --token tok-good-1 --start-timeout 30s");
    if (e.code != 0) return failed("enroll", e);
    auto creds = Json::parse(ReadFileOr(w.root.credentialsPath()), nullptr, false);
    if (creds.is_discarded()) return false;
    agentID = creds.value("agent_id", "");
    instanceID = creds.value("update_instance_id", "");
    auto policy = Json{{"agent_update_policy",
                        {{"update_mode", "managed"},
                         {"channel", "stable"},
                         {"maintenance_window_start_utc", 0},
                         {"maintenance_window_duration_min", 1440}}}};
    return w.broker.Call("PATCH", "/admin/heartbeat/base", policy).has_value();
  }

  // Publishes `file` as `version` and offers it to this agent in every reply.
  bool offer(const std::string& file, const std::string& version, Json extra = Json::object()) {
    Json body = {{"file", file}, {"version", version}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    auto pub = w.broker.Call("POST", "/admin/releases", body);
    if (!pub || !pub->contains("available_update")) return false;
    Json o = (*pub)["available_update"];
    o["agent_id"] = agentID;
    o["update_instance_id"] = instanceID;
    return w.broker.Call("PATCH", "/admin/heartbeat/base", {{"available_update", o}}).has_value();
  }

  // Every update_report the broker received, in order.
  std::vector<Json> reports() const {
    std::vector<Json> out;
    for (auto& r : w.requests(kHeartbeat)) {
      if (r["json"].contains("update_report")) out.push_back(r["json"]["update_report"]);
    }
    return out;
  }
  bool waitReport(const std::string& status, std::chrono::milliseconds limit) const {
    return WaitUntil(
        [&] {
          for (auto& r : reports())
            if (r.value("status", "") == status) return true;
          return false;
        },
        limit);
  }

  std::string currentVersion() const {
    auto r = RunShell(data() + "/current/tq-agent --version");
    return r.out;
  }

  // What the guard and the agent service wrote (for failure messages).
  std::string logs() const {
    return setupFailure + ReadFileOr(w.root.path() + "/run/systemctl-sim/tq-agent-update.service.log") +
           ReadFileOr(w.root.path() + "/run/systemctl-sim/tq-agent.service.log");
  }

  // What a failed step of setUp printed, shown first by logs().
  std::string setupFailure;
  bool failed(const std::string& step, const ShellResult& r) {
    setupFailure = "tq-agent " + step + " exited " + std::to_string(r.code) + ":\n" + r.out + r.err + "\n";
    return false;
  }

  // The agent may launch the guard again (the broker still offers the
  // release) while the two are being stopped, and the guard starts the agent:
  // both are stopped until both stay down, so that nothing writes into the
  // root while it is removed.
  ~UpdateWorld() {
    auto down = [&](const std::string& unit) {
      std::string state = show(unit, "ActiveState");
      return state != "active" && state != "activating" && state != "deactivating";
    };
    for (int round = 0; round < 5; ++round) {
      (void)ctl("stop tq-agent-update 2>/dev/null");
      (void)ctl("stop tq-agent 2>/dev/null");
      if (down("tq-agent-update") && down("tq-agent")) break;
    }
  }
};

}  // namespace tq::testsupport
