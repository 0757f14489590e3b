// The tq-agent command tree: the root command with its global --config and
// --version, and a table of subcommands registered in order.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tq-agent/texts.h"
#include "internal/base/error.h"

namespace CLI {
class App;
}

namespace tq::cli {

// What a subcommand body receives.
struct Invocation {
  std::string configPath;         // the global --config value
  std::vector<std::string> args;  // positional arguments after the subcommand
};

struct Command {
  texts::CommandText text;
  bool hidden = false;
  std::vector<std::string> aliases;
  // Binds the subcommand's own options (may be empty). Bind to state the body
  // also sees, e.g. a shared_ptr captured by both.
  std::function<void(CLI::App&)> addOptions;
  // The exit code on success (0 for most commands); an error prints
  // "Error: <text>" on standard error and exits 1.
  std::function<tq::Result<int>(const Invocation&)> body;
  // main blocks SIGINT/SIGTERM for the whole process so that `run` can wait
  // for them; every other command gets the default handling back.
  bool keepsSignalsBlocked = false;
};

// The program's version: the build's, unless main set another before any
// command ran.
const std::string& AgentVersion();
void SetAgentVersion(std::string v);

// "tq-agent version 1.0.0 (linux/amd64)"
std::string VersionLine();

// The subcommands of tq-agent, in registration order.
std::vector<Command> Commands();

// Parses argv against the root command and `commands`, runs the chosen body
// and returns the process exit code. Help and version go to `out`, errors to
// `err`.
int Execute(std::span<const Command> commands, int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tq::cli
