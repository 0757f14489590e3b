// The fixed Windows locations. Under TQ_AGENT_ROOT each keeps its path below
// the drive: C:\ProgramData\Veltano\Agent\ becomes <root>\ProgramData\Veltano\Agent\.
#include <cstdlib>
#include <string>

#include "internal/base/paths.h"

namespace tq {
namespace {

// `path` (absolute, with a drive), or under TQ_AGENT_ROOT the same path
// without its drive.
std::string located(std::string path) {
  const char* root = std::getenv("TQ_AGENT_ROOT");
  if (root == nullptr || *root == '\0') return path;
  std::string out(root);
  while (!out.empty() && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  if (path.size() >= 2 && path[1] == ':') path.erase(0, 2);
  return out + path;
}

// The built-in data directory keeps its trailing backslash.
std::string agentData() { return located("C:\\ProgramData\\Veltano\\Agent\\"); }

}  // namespace

std::string DataDir() { return agentData(); }
// config.yaml lives in the data directory.
std::string ConfigDir() { return agentData(); }
std::string DefaultConfigPath() { return agentData() + "config.yaml"; }
std::string LogDir() { return agentData() + "logs"; }
std::string TQServiceDir() { return located("C:\\Program Files\\Veltano\\service"); }
// A pipe name, not a file: never relocated.
std::string SSOSocketPath() { return "\\\\.\\pipe\\tq-agent-sso"; }

}  // namespace tq
