// install, uninstall and purge: putting the agent and its update guard onto a
// machine as system services, and taking them off again.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cmd/tq-agent/root.h"
#include "internal/base/log.h"
#include "internal/platform/platform.h"
#include "internal/platform/service_control.h"
#include "internal/platform/service_install.h"

namespace tq::cli {

Command InstallCommand();
Command UninstallCommand();
Command PurgeCommand();

inline constexpr std::string_view kGuardServiceName = "tq-agent-update";

platform::ServiceDefinition agentServiceDefinition(const platform::Platform& plat);
platform::ServiceDefinition guardServiceDefinition(const platform::Platform& plat);

// Whether the two files have identical contents (a missing dest: false).
[[nodiscard]] Result<bool> sameFile(const std::string& src, const std::string& dest);
// Copies src to dest through dest.tmp (0755), flushed, renamed over dest.
[[nodiscard]] Status copyBinary(const std::string& src, const std::string& dest);

// Whether the command interpreter takes the path literally inside double
// quotes: no quote, no variable expansion (%), no control character.
bool safeForCommandInterpreter(std::string_view path);
// The command line of the deleter started after an uninstall: five tries,
// about two seconds apart, to delete `exe`, then `dir` if it is empty.
std::string deferredDeleteCommand(std::string_view interpreter, std::string_view exe, std::string_view dir);

struct StopWait {
  std::chrono::milliseconds poll{200};
  std::chrono::seconds limit{60};
};
// Stops the service and waits until the manager reports it stopped; a service
// that does not exist is nothing to do.
[[nodiscard]] Status stopServiceAndWait(const Context& ctx, platform::ServiceControl& services, std::string_view name,
                                        const log::Logger& logger, StopWait timing = {});

struct InstallEnv {
  std::shared_ptr<const platform::Platform> plat;
  std::shared_ptr<platform::ServiceControl> services;
  std::shared_ptr<platform::ServiceInstaller> installer;  // null: no service manager
  log::Logger logger = log::Default();
  std::string ownPath;  // the running executable
  std::string version;
};

[[nodiscard]] Status runInstall(const Context& ctx, const InstallEnv& env);
[[nodiscard]] Status runUninstall(const Context& ctx, const InstallEnv& env);
void runPurge(const Context& ctx, const InstallEnv& env);

}  // namespace tq::cli
