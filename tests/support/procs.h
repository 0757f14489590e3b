// Real programs for end-to-end tests: tq-broker-sim, tq-service-sim and
// tq-agent started from $TQ_BIN_DIR on free loopback ports, each under one
// temporary TQ_AGENT_ROOT, with their output in files and the substitutes'
// admin APIs within reach.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/proc.h"

namespace tq::testsupport {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Directory of the built programs: $TQ_BIN_DIR, else ../bin next to the
// running executable (build/tests, build/bench), else build/bin.
std::string BinDir();
// A port that was free a moment ago on 127.0.0.1.
int FreePort();
std::string ReadFileOr(const std::string& path, const std::string& fallback = "");
void WriteFile(const std::string& path, const std::string& data);
// Polls `pred` every 50 ms until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// A temporary TQ_AGENT_ROOT, removed with everything in it.
class AgentRoot {
 public:
  AgentRoot();
  ~AgentRoot();
  AgentRoot(const AgentRoot&) = delete;
  AgentRoot& operator=(const AgentRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string dataDir() const { return path_ + "/var/lib/tq-agent"; }
  std::string configPath() const { return path_ + "/etc/tq-agent/config.yaml"; }
  std::string logFile() const { return path_ + "/var/log/tq-agent/tq-agent.log"; }
  std::string credentialsPath() const { return dataDir() + "/credentials.json"; }
  std::string bootstrapPath() const { return dataDir() + "/enrollment.json"; }
  std::string markerPath() const { return dataDir() + "/enrollment-pending"; }

 private:
  std::string path_;
};

// A program started from `argv` (argv[0] a path), in its own process group;
// dropping it kills the group and reaps it.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const StartOptions& opts = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return proc_.has_value(); }
  // Why it did not start.
  const std::string& startError() const { return startError_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  [[nodiscard]] Status Signal(int sig);
  // How it ended, once it ends within `limit`; nullopt while it still runs.
  std::optional<ProcessResult> Wait(std::chrono::milliseconds limit);
  void Kill();

 private:
  std::optional<Process> proc_;
  std::string startError_;
};

// A program of $TQ_BIN_DIR with its output (stdout and stderr) in a file.
class Program {
 public:
  Program(std::string name, std::vector<std::string> args, const AgentRoot& root, const std::string& outFile);
  // The same under TQ_AGENT_ROOT=`rootPath`, a directory that exists.
  Program(std::string name, std::vector<std::string> args, const std::string& rootPath, const std::string& outFile);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  bool started() const { return child_.started(); }
  pid_t pid() const { return child_.pid(); }
  std::string output() const { return ReadFileOr(outFile_); }
  // Waits for a line of output containing `needle`.
  bool WaitOutput(const std::string& needle, std::chrono::milliseconds limit) const;
  [[nodiscard]] Status Signal(int sig);
  // The exit code (-1 for a signal) once it ends within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  Child child_;
  std::string outFile_;
};

// A substitute reporting "listening on HOST:PORT" as its first line.
class Sim {
 public:
  Sim(std::string name, std::vector<std::string> args, const AgentRoot& root);
  // Output in <rootPath>/<name>.out.
  Sim(std::string name, std::vector<std::string> args, const std::string& rootPath);
  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Program& program() { return prog_; }
  // JSON exchange with the sim's own HTTP API; nullopt when it failed.
  std::optional<Json> Call(const std::string& method, const std::string& path, const Json& body = Json::object(),
                           int* status = nullptr) const;

 private:
  Program prog_;
  int port_ = 0;
};

// A shell command run to completion with stdout and stderr kept apart.
struct ShellResult {
  int code = -1;  // -1 when it did not exit normally
  std::string out, err;
};
ShellResult RunShell(const std::string& command);

// tq-service-sim on a free port (--port 0 <args>) under TQ_AGENT_ROOT=`root`,
// with its admin API as JSON (null when a call failed or had no body).
class ServiceSim : public Sim {
 public:
  ServiceSim(const std::string& root, const std::vector<std::string>& args);
  Json call(const std::string& method, const std::string& path, const Json& body = Json());
  Json post(const std::string& path, const Json& body = Json::object()) { return call("POST", path, body); }
  void put(const std::string& path, const Json& body) { (void)call("PUT", path, body); }
  Json get(const std::string& path) { return call("GET", path); }
  Json stopCalls() { return get("/_admin/calls?endpoint=stop"); }
};

// tq-service-sim arguments for tests that hand session events to the agent
// themselves: events go nowhere (port 1, one attempt); the service files live
// in <root>/svc.
std::vector<std::string> UnpushedServiceSimArgs(const std::string& root, std::vector<std::string> extra = {});

// Runs tq-agent to completion with the root's environment.
struct RunResult {
  int exitCode = -1;
  std::string output;
};
RunResult RunAgentCommand(const AgentRoot& root, const std::vector<std::string>& args,
                          std::chrono::seconds limit = 60s);

}  // namespace tq::testsupport
