// The tq-service-sim program as a child process of a test or benchmark, with
// its admin API. Header-only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/http/http.h"

namespace tq::tqservice::simtest {

// Where the programs were built: $TQ_BIN_DIR, else ../bin next to the
// running executable (build/tests, build/bench), else build/bin.
inline std::string binDir() {
  if (const char* bin = std::getenv("TQ_BIN_DIR")) return bin;
  std::error_code ec;
  // Passing an error_code makes read_symlink report failure without throwing, and on failure the
  // build/bin fallback is used.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto candidate = self.parent_path().parent_path() / "bin";
    // The candidate directory is used only if the simulator binary is actually there.
    if (std::filesystem::exists(candidate / "tq-service-sim")) return candidate.string();
  }
  return "build/bin";
}

// Starts args[0] by its exact path, since posix_spawn does not search PATH, with argv from args
// and exactly the given environment. Optionally stdout goes to stdoutFd. Returns 0 when spawning
// fails.
inline pid_t spawnProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          int stdoutFd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 in the child makes stdoutFd its standard output, so the parent can read the child's first
  // line from a pipe.
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : 0;
}

// Session events go nowhere (port 1, one attempt), for tests that hand events
// to the agent themselves; the service files live in <root>/svc.
inline std::vector<std::string> unpushedArgs(const std::string& root, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--service-dir", root + "/svc",     "--agent-events",
                                   "127.0.0.1:1",   "--push-attempts", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Owns one simulator process. The constructor starts it and learns its port, call and its wrappers
// talk to the admin API, and the destructor terminates and reaps the process.
class Sim {
 public:
  // Runs `tq-service-sim --port 0 <args>` under TQ_AGENT_ROOT=root.
  Sim(const std::string& root, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binDir() + "/tq-service-sim", "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    int fds[2];
    // If the pipe cannot be made, pid and port stay 0 and no admin client exists, so port() reads
    // 0 and call returns null JSON.
    if (pipe(fds) != 0) return;
    // The environment is replaced, not inherited: only TQ_AGENT_ROOT and a fixed PATH reach the
    // simulator.
    pid_ = spawnProcess(argv, {"TQ_AGENT_ROOT=" + root, "PATH=/usr/bin:/bin"}, fds[1]);
    // The parent closes its write end so the read below sees end of file if the child exits
    // without printing.
    close(fds[1]);
    std::string line;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    if (line.rfind("listening on 127.0.0.1:", 0) == 0) port_ = std::atoi(line.c_str() + line.rfind(':') + 1);
    auto transport = http::Transport::New({});
    if (transport) admin_ = std::make_unique<http::Client>(*transport, std::chrono::seconds(5));
  }
  ~Sim() {
    admin_.reset();
    if (pid_ > 0) {
      // SIGTERM followed by a blocking waitpid ends the child and reaps it, so no zombie is left.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  int port() const { return port_; }

  nlohmann::json call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nlohmann::json()) {
    // Without an admin client, with no reply or with an empty body, the result is null JSON. A
    // body that is not JSON parses to a discarded value and does not throw.
    if (!admin_) return nlohmann::json();
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    // A null body sends no request body and no Content-Type; post defaults to an empty object, so
    // its requests carry {} unless given another body.
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.push_back({"Content-Type", "application/json"});
    }
    auto r = admin_->Do(Context::Background(), req);
    if (!r || r->body.empty()) return nlohmann::json();
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  nlohmann::json post(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
    return call("POST", path, body);
  }
  void put(const std::string& path, const nlohmann::json& body) { (void)call("PUT", path, body); }
  nlohmann::json get(const std::string& path) { return call("GET", path); }
  // The simulator's log of /stop calls, each entry with a status and the data sent.
  nlohmann::json stopCalls() { return get("/_admin/calls?endpoint=stop"); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
  std::unique_ptr<http::Client> admin_;
};

}  // namespace tq::tqservice::simtest
