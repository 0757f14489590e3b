/*
 * Helpers that start and drive real programs for end-to-end tests. BinDir locates the binaries,
 * and rootEnv gives each program the temporary root as TQ_AGENT_ROOT with the proxy variables
 * emptied. Child wraps a Process and records why it failed to start. Program adds an output file
 * and stops its process when destroyed. Sim waits for its "listening on" line to learn its port,
 * and ServiceSim runs tq-service-sim on a port the OS picks. The file and shell helpers are also
 * used directly by tests.
 */
#include "tests/support/procs.h"

#include "tests/support/http_testing.h"
#include "tests/support/wait.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_root.h"

#include <httplib.h>

namespace tq::testsupport {

// A set TQ_BIN_DIR wins even when it is empty. Otherwise the running executable's grandparent gets
// "/bin" appended: /x/build/tests/t becomes /x/build/bin. That directory is used only if
// tq-service-sim exists there.
std::string BinDir() {
  if (const char* d = std::getenv("TQ_BIN_DIR")) return d;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto candidate = self.parent_path().parent_path() / "bin";
    if (std::filesystem::exists(candidate / "tq-service-sim")) return candidate.string();
  }
  return "build/bin";
}

int FreePort() { return http::testing::FreePort(); }

// Reads the whole file in binary mode. A file that cannot be opened gives the fallback.
std::string ReadFileOr(const std::string& path, const std::string& fallback) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fallback;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writing to "<path>.tmp" and renaming it over `path` lets readers see the old or the complete new
// content, never a partial write. The throwing filesystem overloads are used, so directory or
// rename failures raise filesystem_error.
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
  // The poll interval is fixed at 50 ms.
  return tq::WaitUntil(pred, limit, 50ms);
}

ShellResult RunShell(const std::string& command) {
  TempDir dir("tq-shell");
  // The subshell makes both redirections apply to the whole command, even a pipeline or a list.
  // The file paths are single-quoted.
  std::string full = "(" + command + ") >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
  int status = std::system(full.c_str());
  // A command ended by a signal, or not run at all, gets code -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFileOr((dir / "out").string()),
          ReadFileOr((dir / "err").string())};
}

AgentRoot::AgentRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tq-e2e-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX with a unique name and creates the directory. path_ is
  // set only when it succeeds.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  std::filesystem::create_directories(path_ + "/etc/tq-agent");
  std::filesystem::create_directories(path_ + "/var/lib/tq-agent");
}

AgentRoot::~AgentRoot() {
  std::error_code ec;
  // Removal errors are swallowed so the destructor never throws.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace {
std::vector<std::pair<std::string, std::string>> rootEnv(const std::string& root) {
  // The loopback programs must not be sent through a proxy of the CI host.
  return {{"TQ_AGENT_ROOT", root}, {"HTTP_PROXY", ""},  {"HTTPS_PROXY", ""},
          {"http_proxy", ""},      {"https_proxy", ""}, {"NOTIFY_SOCKET", ""}};
}
}  // namespace

// When the start fails, proc_ stays empty, so started() is false and Signal, Wait and Kill return
// early.
Child::Child(const std::vector<std::string>& argv, const StartOptions& opts) {
  auto p = Process::Start(argv, opts);
  if (p) {
    proc_.emplace(std::move(*p));
  } else {
    startError_ = p.error().message();
  }
}

Status Child::Signal(int sig) {
  if (!proc_) return Fail("not started");
  return proc_->Signal(sig);
}

std::optional<ProcessResult> Child::Wait(std::chrono::milliseconds limit) {
  if (!proc_) return std::nullopt;
  // The timeout context is cancelled right after Wait to release it. On timeout proc_ is kept, so
  // the caller can wait again or kill. A finished process is dropped, so a second Wait returns
  // nullopt.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto r = proc_->Wait(ctx);
  cancel();
  if (!r) return std::nullopt;
  proc_.reset();
  return std::move(*r);
}

void Child::Kill() {
  if (proc_) proc_->Kill();
  proc_.reset();
}

namespace {
StartOptions programOptions(const std::string& root, const std::string& outFile) {
  StartOptions opts;
  opts.env = rootEnv(root);
  opts.output = StartOptions::Output::kFile;
  opts.output_file = outFile;
  return opts;
}
std::vector<std::string> programArgv(const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> argv{BinDir() + "/" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
}  // namespace

Program::Program(std::string name, std::vector<std::string> args, const AgentRoot& root, const std::string& outFile)
    : Program(std::move(name), std::move(args), root.path(), outFile) {}

Program::Program(std::string name, std::vector<std::string> args, const std::string& rootPath,
                 const std::string& outFile)
    : child_(programArgv(name, std::move(args)), programOptions(rootPath, outFile)), outFile_(outFile) {}

// The process gets SIGTERM and 10 s to exit, then is killed. A process that never started, or was
// already waited for, is skipped.
Program::~Program() {
  if (!child_.started()) return;
  (void)child_.Signal(SIGTERM);
  if (!child_.Wait(10s)) child_.Kill();
}

bool Program::WaitOutput(const std::string& needle, std::chrono::milliseconds limit) const {
  // Each poll rereads the whole output file.
  return WaitUntil([&] { return output().find(needle) != std::string::npos; }, limit);
}

Status Program::Signal(int sig) { return child_.Signal(sig); }

std::optional<int> Program::Wait(std::chrono::milliseconds limit) {
  auto r = child_.Wait(limit);
  if (!r) return std::nullopt;
  return r->exit_code;
}

Sim::Sim(std::string name, std::vector<std::string> args, const AgentRoot& root)
    : Sim(std::move(name), std::move(args), root.path()) {}

namespace {
// The directory, made when missing, for an output file to go into.
const std::string& madeDir(const std::string& dir) {
  std::error_code ec;
  // Errors are ignored. The same reference is returned so the call can sit inside Sim's member
  // initializer, which creates the directory before prog_ opens its output file there.
  std::filesystem::create_directories(dir, ec);
  return dir;
}
}  // namespace

Sim::Sim(std::string name, std::vector<std::string> args, const std::string& rootPath)
    : prog_(name, std::move(args), rootPath, madeDir(rootPath) + "/" + name + ".out") {
  const std::string marker = "listening on ";
  if (!prog_.WaitOutput(marker, 20s)) return;
  std::string out = prog_.output();
  auto at = out.find(marker);
  auto line = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
  // The digits after the last colon, 43121 here. When the marker never appears within 20 s, or no
  // number follows, port_ stays 0 and ready() is false.
  port_ = std::atoi(line.substr(line.rfind(':') + 1).c_str());
}

std::optional<Json> Sim::Call(const std::string& method, const std::string& path, const Json& body, int* status) const {
  // Each call uses a new client connection with a 30 s read timeout.
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30, 0);
  std::string text = body.dump();
  auto send = [&]() -> httplib::Result {
    if (method == "POST") return c.Post(path, text, "application/json");
    if (method == "PUT") return c.Put(path, text, "application/json");
    if (method == "PATCH") return c.Patch(path, text, "application/json");
    if (method == "DELETE") return c.Delete(path);
    // Any method not listed is sent as GET. DELETE is sent without the body.
    return c.Get(path);
  };
  auto r = send();
  if (!r) return std::nullopt;
  if (status != nullptr) *status = r->status;
  // The third argument turns off parse exceptions. A body that is not JSON comes back as a JSON
  // string holding the raw text.
  auto j = Json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return Json(r->body);
  return j;
}

namespace {
std::vector<std::string> withFreePort(std::vector<std::string> args) {
  // Prepended so the sim binds a port the OS picks and reports it in its listening line.
  args.insert(args.begin(), {"--port", "0"});
  return args;
}
}  // namespace

ServiceSim::ServiceSim(const std::string& root, const std::vector<std::string>& args)
    : Sim("tq-service-sim", withFreePort(args), root) {}

Json ServiceSim::call(const std::string& method, const std::string& path, const Json& body) {
  if (!ready()) return Json();
  // A null body is sent as {}. An unreachable sim, or a reply whose body is not JSON and is empty,
  // gives null.
  auto r = Call(method, path, body.is_null() ? Json::object() : body);
  if (!r || (r->is_string() && r->get<std::string>().empty())) return Json();
  return *r;
}

std::vector<std::string> UnpushedServiceSimArgs(const std::string& root, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--service-dir", root + "/svc",     "--agent-events",
                                   "127.0.0.1:1",   "--push-attempts", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

RunResult RunAgentCommand(const AgentRoot& root, const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<std::string> argv{BinDir() + "/tq-agent"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.env = rootEnv(root.path());
  opts.timeout = limit;
  RunResult out;
  auto r = RunProcess(Context::Background(), argv, opts);
  // When the process cannot be run, exitCode stays -1 and output carries the error text.
  if (!r) {
    out.output = r.error().message();
    return out;
  }
  out.exitCode = r->exit_code;
  out.output = r->output;
  return out;
}

}  // namespace tq::testsupport
