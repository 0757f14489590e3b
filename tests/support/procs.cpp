#include "tests/support/procs.h"

#include "internal/base/testing/wait.h"
#include "internal/http/http_testing.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

namespace tq::testsupport {

std::string BinDir() {
  const char* d = std::getenv("TQ_BIN_DIR");
  return d != nullptr ? d : "build/bin";
}

int FreePort() { return http::testing::FreePort(); }

std::string ReadFileOr(const std::string& path, const std::string& fallback) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fallback;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << data;
  }
  std::filesystem::rename(tmp, path);
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return tq::WaitUntil(pred, limit, 50ms);
}

AgentRoot::AgentRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tq-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  std::filesystem::create_directories(path_ + "/etc/tq-agent");
  std::filesystem::create_directories(path_ + "/var/lib/tq-agent");
}

AgentRoot::~AgentRoot() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace {
std::vector<std::pair<std::string, std::string>> rootEnv(const AgentRoot& root) {
  // The loopback programs must not be sent through a proxy of the CI host.
  return {
      {"TQ_AGENT_ROOT", root.path()}, {"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""}, {"http_proxy", ""}, {"https_proxy", ""},
      {"NOTIFY_SOCKET", ""}};
}
}  // namespace

Program::Program(std::string name, std::vector<std::string> args, const AgentRoot& root, const std::string& outFile)
    : outFile_(outFile) {
  std::vector<std::string> argv{BinDir() + "/" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  StartOptions opts;
  opts.env = rootEnv(root);
  opts.output = StartOptions::Output::kFile;
  opts.output_file = outFile;
  if (auto p = Process::Start(argv, opts)) proc_.emplace(std::move(*p));
}

Program::~Program() {
  if (!proc_) return;
  (void)proc_->Signal(SIGTERM);
  if (!Wait(10s)) proc_->Kill();
}

bool Program::WaitOutput(const std::string& needle, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return output().find(needle) != std::string::npos; }, limit);
}

Status Program::Signal(int sig) {
  if (!proc_) return Fail("not started");
  return proc_->Signal(sig);
}

std::optional<int> Program::Wait(std::chrono::milliseconds limit) {
  if (!proc_) return std::nullopt;
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto r = proc_->Wait(ctx);
  cancel();
  if (!r) return std::nullopt;
  proc_.reset();
  return r->exit_code;
}

Sim::Sim(std::string name, std::vector<std::string> args, const AgentRoot& root)
    : prog_(name, std::move(args), root, root.path() + "/" + name + ".out") {
  const std::string marker = "listening on ";
  if (!prog_.WaitOutput(marker, 20s)) return;
  std::string out = prog_.output();
  auto at = out.find(marker);
  auto line = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
  port_ = std::atoi(line.substr(line.rfind(':') + 1).c_str());
}

std::optional<Json> Sim::Call(const std::string& method, const std::string& path, const Json& body, int* status) const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30, 0);
  std::string text = body.dump();
  auto send = [&]() -> httplib::Result {
    if (method == "POST") return c.Post(path, text, "application/json");
    if (method == "PUT") return c.Put(path, text, "application/json");
    if (method == "PATCH") return c.Patch(path, text, "application/json");
    if (method == "DELETE") return c.Delete(path);
    return c.Get(path);
  };
  auto r = send();
  if (!r) return std::nullopt;
  if (status != nullptr) *status = r->status;
  auto j = Json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return Json(r->body);
  return j;
}

RunResult RunAgentCommand(const AgentRoot& root, const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<std::string> argv{BinDir() + "/tq-agent"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.env = rootEnv(root);
  opts.timeout = limit;
  RunResult out;
  auto r = RunProcess(Context::Background(), argv, opts);
  if (!r) {
    out.output = r.error().message();
    return out;
  }
  out.exitCode = r->exit_code;
  out.output = r->output;
  return out;
}

}  // namespace tq::testsupport
