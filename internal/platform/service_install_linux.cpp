/*
 * Installs services on systemd by writing a unit file into a given directory and driving systemctl
 * through an injected CommandRunner. systemdUnitFile turns a ServiceDefinition into unit text.
 * Install writes that text, reloads systemd and, for boot-time services, enables the unit, undoing
 * the write if the enable fails. Uninstall disables the unit, deletes the file and reloads again.
 */
#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "internal/platform/service_install.h"

namespace tq::platform {

// Example: executable /opt/tq/agent, arguments "run", restartDelay 5 s and stopTimeout 90 s give
// ExecStart=/opt/tq/agent run, Restart=on-failure, RestartSec=5 and TimeoutStopSec=90. The
// arguments are appended unquoted.
std::string systemdUnitFile(const ServiceDefinition& def) {
  std::string exec = def.executable;
  if (!def.arguments.empty()) exec += " " + def.arguments;
  std::string s;
  s += fmt::format("# {}\n[Unit]\nDescription={}\n\n[Service]\n", def.description, def.displayName);
  // oneshot takes precedence over notify; with neither set the type is simple.
  s += fmt::format("Type={}\n", def.oneshot ? "oneshot" : (def.notify ? "notify" : "simple"));
  s += fmt::format("ExecStart={}\n", exec);
  // One malloc arena: the threads mostly wait, and every extra arena keeps
  // its own freed pages (about 0.2 MiB of the agent's private memory).
  s += "Environment=MALLOC_ARENA_MAX=1\n";
  if (def.restartDelay.count() > 0) s += fmt::format("Restart=on-failure\nRestartSec={}\n", def.restartDelay.count());
  s += fmt::format("TimeoutStopSec={}\n", def.stopTimeout.count());
  // A start timeout is written only for oneshot units; the other types get systemd's default.
  if (def.oneshot) s += fmt::format("TimeoutStartSec={}\n", def.startTimeout.count());
  // Without autoStart there is no [Install] section, so the unit cannot be enabled and can only be
  // started on demand.
  if (def.autoStart) s += "\n[Install]\nWantedBy=multi-user.target\n";
  return s;
}

namespace {

class SystemdServiceInstaller final : public ServiceInstaller {
 public:
  SystemdServiceInstaller(CommandRunner run, std::string unitDir) : run_(std::move(run)), dir_(std::move(unitDir)) {}

  Status Install(const Context& ctx, const ServiceDefinition& def) override {
    std::string unit = systemdUnitName(def.name);
    std::string path = dir_ + "/" + unit;
    // Only this directory is checked, and an existing file is left untouched.
    if (Exists(path)) return Fail(ErrServiceExists);
    if (auto st = MkdirAll(dir_, 0755); !st) return Fail(Wrap(st.error(), "creating unit directory"));
    TQ_TRY(WriteFileAtomic(path, systemdUnitFile(def), 0644));
    // The reload comes after the write, so systemd knows the new unit before it is enabled or
    // started.
    TQ_TRY(systemctl(ctx, {"daemon-reload"}));
    if (def.autoStart) {
      // "--" ends option parsing, so the unit name is never read as an option. If the enable
      // fails, the file is removed and systemd reloaded, and the enable error is returned; errors
      // from the rollback itself are ignored.
      if (auto st = systemctl(ctx, {"enable", "--", unit}); !st) {
        (void)RemoveFile(path);
        (void)systemctl(ctx, {"daemon-reload"});
        return st;
      }
    }
    return Ok();
  }

  Status Uninstall(const Context& ctx, std::string_view name) override {
    std::string unit = systemdUnitName(name);
    std::string path = dir_ + "/" + unit;
    // Wraps ErrServiceNotInstalled so callers can test for it with Is().
    if (!Exists(path))
      return Fail(
          Error::Wrapped(fmt::format("service not installed (unit {} not found)", unit), ErrServiceNotInstalled));
    // A unit without an [Install] section was never enabled: nothing to undo.
    (void)systemctl(ctx, {"disable", "--", unit});
    TQ_TRY(RemoveFile(path));
    // The reload after removal makes systemd forget the unit.
    return systemctl(ctx, {"daemon-reload"});
  }

 private:
  // `args` must not be empty: its first element names the verb in the error text, e.g. "systemctl
  // enable: exit status 1: <trimmed output>". Failures of the runner itself are returned
  // unchanged.
  Status systemctl(const Context& ctx, std::vector<std::string> args) {
    std::string verb = args.front();
    args.insert(args.begin(), "systemctl");
    TQ_ASSIGN_OR_RETURN(CommandOutput out, run_(ctx, args));
    if (out.exitCode == 0) return Ok();
    std::string text = fmt::format("systemctl {}: exit status {}", verb, out.exitCode);
    if (auto o = TrimSpace(out.output); !o.empty()) text += fmt::format(": {}", o);
    return Fail(text);
  }

  CommandRunner run_;
  std::string dir_;
};

}  // namespace

std::shared_ptr<ServiceInstaller> NewSystemdServiceInstaller(CommandRunner run, std::string unitDir) {
  return std::make_shared<SystemdServiceInstaller>(std::move(run), std::move(unitDir));
}

}  // namespace tq::platform
