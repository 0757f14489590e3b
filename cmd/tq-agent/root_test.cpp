/*
 * Exercises Execute in-process against small command tables, capturing standard output and error
 * in string streams alongside the returned exit code. The Fixture table binds options the way real
 * subcommands do: its option lambda and its body share heap state through shared_ptrs, so a parsed
 * --name reaches the body, and the body records the Invocation it got for the test to inspect. The
 * tests cover the version line, help output and hidden commands, unknown command and flag errors,
 * where the global --config may appear, aliases, and how a body's Result becomes the exit code.
 */
#include "cmd/tq-agent/root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include "internal/base/paths.h"
#include "internal/manifest/manifest.h"

namespace tq::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// args is taken by value, so prepending the program name does not change the caller's vector;
// args.data() stays valid for the whole Execute call because args lives until this function
// returns.
Outcome execute(std::span<const Command> commands, std::vector<const char*> args) {
  args.insert(args.begin(), "tq-agent");
  std::ostringstream out, err;
  int code = Execute(commands, static_cast<int>(args.size()), args.data(), out, err);
  return {code, out.str(), err.str()};
}

// A command table like the ones later subcommands register.
struct Fixture {
  // Each Fixture gets its own name and seen; the lambdas copy these pointers, so the state stays
  // reachable after the Command is moved into the vector.
  std::shared_ptr<std::string> name = std::make_shared<std::string>();
  std::shared_ptr<Invocation> seen = std::make_shared<Invocation>();
  std::vector<Command> commands;

  Fixture() {
    commands.push_back(Command{.text = texts::kStatus,
                               .addOptions = [n = name](CLI::App& app) { app.add_option("--name", *n, "a name"); },
                               .body = [s = seen, n = name](const Invocation& inv) -> Result<int> {
                                 *s = inv;
                                 // The body has three outcomes chosen by --name: "fail" returns an
                                 // error, which Execute turns into exit 1; "two" exits 2; anything
                                 // else exits 0.
                                 if (*n == "fail") return Fail("status check failed: broker unreachable");
                                 if (*n == "two") return 2;
                                 return 0;
                               }});
    // explain is registered with an alias, so calling it as "capabilities" below must reach this
    // body and return 7.
    commands.push_back(Command{.text = texts::kExplain,
                               .aliases = {std::string(texts::kExplainAlias)},
                               .body = [](const Invocation&) -> Result<int> { return 7; }});
    // purge is hidden: it must stay runnable while never appearing in the help listing.
    commands.push_back(
        Command{.text = texts::kPurge, .hidden = true, .body = [](const Invocation&) -> Result<int> { return 0; }});
  }
};

TEST(Root, VersionLine) {
  EXPECT_EQ(VersionLine(), "tq-agent version " TQ_VERSION " (linux/amd64)");
  for (const char* flag : {"--version", "-v"}) {
    Outcome r = execute({}, {flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, VersionLine() + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// enroll sends the manifest, so its version must be set before any body runs.
TEST(Root, EverySubcommandSeesTheProgramVersion) {
  // Sets the manifest's version to another value first, so the assertion can only pass if Execute
  // overwrote it before the body ran.
  manifest::SetAgentVersion("dev");
  std::string seen;
  std::vector<Command> commands{Command{.text = texts::kEnroll, .body = [&](const Invocation&) -> Result<int> {
                                          seen = manifest::AgentVersion();
                                          return 0;
                                        }}};
  EXPECT_EQ(execute(commands, {"enroll"}).code, 0);
  EXPECT_EQ(seen, TQ_VERSION);
}

TEST(Root, NoArgumentsPrintsHelpWithVisibleCommands) {
  Fixture f;
  Outcome r = execute(f.commands, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith(std::string(texts::kRootLong) + "\n\nUsage:\n  tq-agent [command]\n"));
  EXPECT_THAT(r.out, HasSubstr("  status   Check agent status and connectivity\n"));
  EXPECT_THAT(r.out, HasSubstr("  explain  Show exactly what the agent does (behavioural passport)\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("purge")));
  EXPECT_THAT(r.out,
              HasSubstr("\nFlags:\n      --config string   path to config file (default \"" + DefaultConfigPath() +
                        "\")\n  -h, --help            help for tq-agent\n"
                        "  -v, --version         version for tq-agent\n"));
  // --help must print exactly the same text as running with no arguments.
  EXPECT_EQ(execute(f.commands, {"--help"}).out, r.out);
}

TEST(Root, UnknownCommandsAndFlagsFail) {
  Fixture f;
  struct Case {
    std::vector<const char*> args;
    std::string err;
  } cases[] = {
      {{"bogus"}, "Error: unknown command \"bogus\" for \"tq-agent\"\n"},
      {{"--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"--bogus=1"}, "Error: unknown flag: --bogus\n"},
      {{"-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"status", "--bogus"}, "Error: unknown flag: --bogus\n"},
  };
  for (const auto& c : cases) {
    Outcome r = execute(f.commands, c.args);
    // Streams the first argument so a failing case can be identified in the output.
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A --config with no value must fail, but only the "Error: " prefix is checked, leaving the
  // exact wording to the parser.
  Outcome r = execute(f.commands, {"--config"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: "));
}

TEST(Root, SubcommandsRunWithOptionsConfigAndExitCodes) {
  Fixture f;
  // Global --config before the subcommand, the subcommand's own option, then a positional argument
  // that must arrive in Invocation.args.
  Outcome r = execute(f.commands, {"--config", "/tmp/a.yaml", "status", "--name", "x", "extra"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(f.seen->configPath, "/tmp/a.yaml");
  EXPECT_EQ(f.seen->args, std::vector<std::string>{"extra"});

  // The global --config is also accepted after the subcommand name.
  r = execute(f.commands, {"status", "--config", "/tmp/b.yaml"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(f.seen->configPath, "/tmp/b.yaml");

  // Without --config, the body receives DefaultConfigPath().
  r = execute(f.commands, {"status"});
  EXPECT_EQ(f.seen->configPath, DefaultConfigPath());

  r = execute(f.commands, {"status", "--name", "fail"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: status check failed: broker unreachable\n");
  EXPECT_EQ(r.out, "");

  EXPECT_EQ(execute(f.commands, {"status", "--name", "two"}).code, 2);
  EXPECT_EQ(execute(f.commands, {"capabilities"}).code, 7);
  EXPECT_EQ(execute(f.commands, {"purge"}).code, 0);
}

TEST(Root, SubcommandHelpShowsLongTextAndGlobalFlags) {
  Fixture f;
  Outcome r = execute(f.commands, {"explain", "--help"});
  EXPECT_EQ(r.code, 0);
  // Subcommand help starts with the command's long text, not its short one, followed by its usage
  // line.
  EXPECT_THAT(r.out, StartsWith(std::string(texts::kExplain.longText) + "\n\nUsage:\n  tq-agent explain [flags]\n"));
  EXPECT_THAT(r.out, HasSubstr("Aliases:\n  explain, capabilities\n"));
  EXPECT_THAT(r.out, HasSubstr("\nGlobal Flags:\n      --config string"));
}

}  // namespace
}  // namespace tq::cli
