/*
 * Builds a CLI11 application from a list of Command descriptions, parses argv, and runs the chosen
 * command's body, turning every outcome into an exit code. Execute calls the steps in order: root
 * setup, subcommand registration, parsing, choosing the subcommand, checking leftover arguments,
 * and running the body; any step after setup can end the run early with its own code. All --config
 * options, root and subcommand alike, write into the one Invocation that is later passed to the
 * body. HelpFormatter renders help from a map filled during registration from each subcommand App
 * to its Command. The version string sits in a function-local static that SetAgentVersion can
 * replace.
 */
#include "cmd/tq-agent/root.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cmd/tq-agent/term_signals.h"
#include "internal/base/paths.h"
#include "internal/base/version.h"
#include "internal/manifest/manifest.h"

namespace tq::cli {
namespace {

constexpr std::string_view kGlobalGroup = "Global Flags";

// Help laid out the way operators of the previous tooling know it: long text,
// usage, command list with short texts, then local and global flags.
class HelpFormatter final : public CLI::Formatter {
 public:
  // Filled by addSubcommands; make_help looks each non-root App up with at(), which throws for an
  // App that was not registered there.
  std::map<const CLI::App*, const Command*> commands;

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    const bool isRoot = app->get_parent() == nullptr;
    const Command* cmd = isRoot ? nullptr : commands.at(app);
    std::string path = isRoot ? std::string(texts::kRootName) : fmt::format("{} {}", texts::kRootName, app->get_name());
    std::string out;
    std::string_view longText = isRoot ? texts::kRootLong : cmd->text.longText;
    // A subcommand without long text shows its short text instead; the root always uses its own
    // long text.
    if (longText.empty() && cmd) longText = cmd->text.shortText;
    out += fmt::format("{}\n\n", longText);

    std::vector<const CLI::App*> subs;
    // Hidden commands are put in the empty group, so this filter leaves them out of help.
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }))
      subs.push_back(sub);

    out += "Usage:\n";
    // The root with subcommands shows only the "[command]" usage line; a subcommand always shows
    // "[flags]".
    if (!isRoot || subs.empty()) out += fmt::format("  {} [flags]\n", path);
    if (!subs.empty()) out += fmt::format("  {} [command]\n", path);

    if (!isRoot && !cmd->aliases.empty()) {
      out += "\nAliases:\n  " + app->get_name();
      for (const auto& a : cmd->aliases) out += ", " + a;
      out += "\n";
    }

    if (!subs.empty()) {
      size_t width = 0;
      for (const auto* s : subs) width = std::max(width, s->get_name().size());
      out += "\nAvailable Commands:\n";
      // Padding is the longest name plus one: with "run" and "status", descriptions start one
      // column after a 6-character field.
      for (const auto* s : subs) out += fmt::format("  {:<{}} {}\n", s->get_name(), width + 1, s->get_description());
    }

    std::vector<const CLI::Option*> local, global;
    for (const CLI::Option* opt : app->get_options()) {
      if (opt->get_positional()) continue;
      (opt->get_group() == kGlobalGroup && !isRoot ? global : local).push_back(opt);
    }
    auto flags = [&](std::string_view title, std::vector<const CLI::Option*> opts) {
      if (opts.empty()) return;
      // Sorted by the first long name, so every listed option needs a long name; the same front()
      // is used for the row text.
      std::sort(opts.begin(), opts.end(), [](const CLI::Option* a, const CLI::Option* b) {
        return a->get_lnames().front() < b->get_lnames().front();
      });
      std::vector<std::pair<std::string, std::string>> rows;
      for (const auto* opt : opts) {
        std::string names;
        auto shorts = opt->get_snames();
        // Four spaces keep long names aligned with rows that start with "-x, ".
        names = shorts.empty() ? "    " : fmt::format("-{}, ", shorts.front());
        names += "--" + opt->get_lnames().front();
        std::string type = typeName(opt);
        if (!type.empty()) names += " " + type;
        std::string help = opt->get_description();
        std::string def = opt->get_default_str();
        if (!def.empty() && !type.empty())
          help += type == "string" ? fmt::format(" (default \"{}\")", def) : fmt::format(" (default {})", def);
        rows.emplace_back(std::move(names), std::move(help));
      }
      size_t width = 0;
      for (const auto& r : rows) width = std::max(width, r.first.size());
      out += fmt::format("\n{}:\n", title);
      for (const auto& r : rows) out += fmt::format("  {:<{}}   {}\n", r.first, width, r.second);
    };
    flags("Flags", local);
    flags("Global Flags", global);

    if (!subs.empty())
      out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", path);
    return out;
  }

 private:
  static std::string typeName(const CLI::Option* opt) {
    // A type size of 0 marks a flag that takes no value, so it gets no type word and no default.
    if (opt->get_type_size() == 0) return "";  // a flag
    std::string t = opt->get_type_name();
    if (t == "TEXT") return "string";
    if (t == "INT") return "int";
    if (t == "UINT") return "uint";
    if (t == "FLOAT") return "float";
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    return t;
  }
};

// The message for the first argument nobody claimed.
std::string unknownArgument(const std::string& arg, std::string_view commandPath) {
  // For "--foo=bar" only "--foo" is named; anything after '=' is dropped from the message.
  if (arg.rfind("--", 0) == 0) return fmt::format("unknown flag: {}", arg.substr(0, arg.find('=')));
  // "-xy" reports its first letter x; a lone "-" falls through and is treated as an unknown
  // command.
  if (arg.size() > 1 && arg[0] == '-') return fmt::format("unknown shorthand flag: '{}' in {}", arg[1], arg);
  return fmt::format("unknown command \"{}\" for \"{}\"", arg, commandPath);
}

using Subcommands = std::vector<std::pair<CLI::App*, const Command*>>;

// The root command: help layout, --help, --version and the global --config.
void configureRoot(CLI::App& app, const std::shared_ptr<HelpFormatter>& formatter, Invocation& inv) {
  app.formatter(formatter);
  // Extras are collected instead of raising a parse error, so checkLeftovers can word the error
  // itself.
  app.allow_extras();
  app.set_help_flag("-h,--help", fmt::format("help for {}", texts::kRootName));
  app.set_version_flag("-v,--version", VersionLine(), fmt::format("version for {}", texts::kRootName));
  // Set before the option is added, so capture_default_str records the real default path for help.
  inv.configPath = DefaultConfigPath();
  app.add_option("--config", inv.configPath, std::string(texts::kConfigHelp))
      ->capture_default_str()
      ->group(std::string(kGlobalGroup));
}

Subcommands addSubcommands(CLI::App& app, HelpFormatter& formatter, std::span<const Command> commands,
                           Invocation& inv) {
  Subcommands subs;
  for (const Command& c : commands) {
    CLI::App* sub = app.add_subcommand(std::string(c.text.name), std::string(c.text.shortText));
    for (const auto& a : c.aliases) sub->alias(a);
    // An empty group hides the subcommand from help while it still parses and runs.
    if (c.hidden) sub->group("");
    sub->allow_extras();
    sub->set_help_flag("-h,--help", fmt::format("help for {}", c.text.name));
    // --config is valid on every subcommand, before or after its name.
    sub->add_option("--config", inv.configPath, std::string(texts::kConfigHelp))
        ->capture_default_str()
        ->group(std::string(kGlobalGroup));
    if (c.addOptions) c.addOptions(*sub);
    // Stores a pointer into `commands`, which must outlive the App and the formatter.
    formatter.commands[sub] = &c;
    subs.emplace_back(sub, &c);
  }
  return subs;
}

// The exit code when parsing alone ends the run (help, version, a bad flag).
std::optional<int> parseArguments(CLI::App& app, int argc, const char* const* argv, std::ostream& out,
                                  std::ostream& err) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion& v) {
    out << v.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // Any other parse error prints CLI11's message and exits 1 without running a body.
    err << "Error: " << e.what() << "\n";
    return 1;
  }
  return std::nullopt;
}

std::pair<const CLI::App*, const Command*> chosenSubcommand(const Subcommands& subs) {
  std::pair<const CLI::App*, const Command*> chosen{nullptr, nullptr};
  for (const auto& [sub, c] : subs) {
    // If several report parsed, the last one in registration order wins.
    if (sub->parsed()) chosen = {sub, c};
  }
  return chosen;
}

// Unclaimed arguments: flags nobody knows fail, the rest become the
// subcommand's positional arguments. The exit code when this ends the run.
std::optional<int> checkLeftovers(const CLI::App& app, const CLI::App* chosen, Invocation& inv, std::ostream& out,
                                  std::ostream& err) {
  // Extras left on the root are reported against the root's name.
  if (!app.remaining().empty()) {
    err << "Error: " << unknownArgument(app.remaining().front(), texts::kRootName) << "\n";
    return 1;
  }
  // No subcommand given: root help goes to stdout and the run exits 0.
  if (chosen == nullptr) {
    out << app.help();
    return 0;
  }
  for (const std::string& arg : chosen->remaining()) {
    // Anything starting with '-' and longer than one character is an unknown flag; a lone "-"
    // becomes a positional argument.
    if (arg.size() > 1 && arg[0] == '-') {
      err << "Error: " << unknownArgument(arg, texts::kRootName) << "\n";
      return 1;
    }
    inv.args.push_back(arg);
  }
  return std::nullopt;
}

int runBody(const Command& cmd, const Invocation& inv, std::ostream& err) {
  if (!cmd.body) {
    err << "Error: command " << cmd.text.name << " is not available\n";
    return 1;
  }
  // Termination signals stay blocked only for commands that ask for it; all others get the default
  // handling back before their body runs.
  if (!cmd.keepsSignalsBlocked) UnblockTermSignals();
  // Every subcommand reports the same version (enroll's manifest included).
  manifest::SetAgentVersion(std::string(kVersion));
  auto result = cmd.body(inv);
  if (!result) {
    err << "Error: " << result.error().message() << "\n";
    return 1;
  }
  // The body's own code is returned unchanged; only a failed Result is mapped to 1.
  return *result;
}

}  // namespace

namespace {
// The build's version; the 1.0.1 agent used by update tests replaces it at start.
std::string& versionSlot() {
  // Initialised once from the build's version; SetAgentVersion overwrites it afterwards.
  static std::string v(kVersion);
  return v;
}
}  // namespace

const std::string& AgentVersion() { return versionSlot(); }
void SetAgentVersion(std::string v) { versionSlot() = std::move(v); }

std::string VersionLine() {
  return fmt::format("{} version {} ({}/{})", texts::kRootName, AgentVersion(), HostOS(), HostArch());
}

int Execute(std::span<const Command> commands, int argc, const char* const* argv, std::ostream& out,
            std::ostream& err) {
  try {
    CLI::App app(std::string(texts::kRootShort), std::string(texts::kRootName));
    auto formatter = std::make_shared<HelpFormatter>();
    Invocation inv;
    configureRoot(app, formatter, inv);
    auto subs = addSubcommands(app, *formatter, commands, inv);
    if (auto code = parseArguments(app, argc, argv, out, err)) return *code;
    auto [chosen, cmd] = chosenSubcommand(subs);
    if (auto code = checkLeftovers(app, chosen, inv, out, err)) return *code;
    // chosen is non-null here, since checkLeftovers returns early when no subcommand was parsed,
    // so cmd points at a registered Command.
    return runBody(*cmd, inv, err);
  } catch (const std::exception& e) {
    err << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace tq::cli
