/*
 * Implements ServiceControl over systemctl. Each call builds a systemctl command line and runs it
 * through the injected CommandRunner. It then reads back either the key=value lines of "systemctl
 * show" or the exit status of a --no-block job request. Service names become unit names through
 * systemdUnitName, and systemd's active states are mapped onto the Windows state numbers. A
 * missing unit becomes ErrServiceNotInstalled with a systemd-worded message.
 */
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/platform/service_control.h"

namespace tq::platform {
namespace {

// Splits the output on newlines and keeps each line's text before the first '=' as the key and the
// trimmed rest as the value, so "Job=\n" yields Job mapped to an empty string. Lines without '='
// are skipped, a last line without a newline is still read, and a repeated key keeps its last
// value.
std::map<std::string, std::string> parseProperties(std::string_view out) {
  std::map<std::string, std::string> props;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string_view line = out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? out.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq != std::string_view::npos)
      props[std::string(line.substr(0, eq))] = std::string(TrimSpace(line.substr(eq + 1)));
  }
  return props;
}

// Returns 0 for any ActiveState it does not know, which scmStateName prints as "state(0)".
int stateOf(std::string_view active) {
  if (active == "active" || active == "reloading" || active == "refreshing")
    return static_cast<int>(ServiceState::Running);
  if (active == "activating") return static_cast<int>(ServiceState::StartPending);
  if (active == "deactivating") return static_cast<int>(ServiceState::StopPending);
  if (active == "inactive" || active == "failed" || active == "maintenance")
    return static_cast<int>(ServiceState::Stopped);
  return 0;
}

class SystemdServiceControl final : public ServiceControl {
 public:
  explicit SystemdServiceControl(CommandRunner run) : run_(std::move(run)) {}

  // Only ErrServiceNotInstalled means false; a failure to run or parse systemctl is passed on as
  // an error, because it cannot tell either way.
  Result<bool> Registered(const Context& ctx, std::string_view name) override {
    auto st = Query(ctx, name);
    if (st) return true;
    if (Is(st.error(), ErrServiceNotInstalled)) return false;
    return Fail(st.error());
  }

  Result<ServiceStatus> Query(const Context& ctx, std::string_view name) override {
    std::string unit = systemdUnitName(name);
    TQ_ASSIGN_OR_RETURN(CommandOutput out,
                        systemctl(ctx, {"show", "--property=LoadState,ActiveState,ExecMainStatus,Job", "--", unit}));
    auto props = parseProperties(out.output);
    // A zero exit whose output lacks LoadState is treated as a failed command, not as a missing
    // unit.
    if (out.exitCode != 0 || !props.contains("LoadState")) return Fail(commandError("show", unit, out));
    if (props["LoadState"] == "not-found") return Fail(notInstalled(unit));
    ServiceStatus s;
    s.state = stateOf(props["ActiveState"]);
    // A stopped unit with a job queued (a restart between its stop and its
    // start, a start not yet run) is on its way up.
    if (s.state == static_cast<int>(ServiceState::Stopped) && !props["Job"].empty())
      s.state = static_cast<int>(ServiceState::StartPending);
    int code = 0;
    if (auto it = props.find("ExecMainStatus"); it != props.end()) {
      // from_chars reads the leading digits, so "3" gives 3; an empty or non-numeric value leaves
      // the exit code at 0.
      auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), code);
      if (ec == std::errc()) s.win32ExitCode = static_cast<uint32_t>(code);
    }
    return s;
  }

  // systemd prints "{ path=/usr/lib/x/prog ; argv[]=/usr/lib/x/prog run ; ... }";
  // the program is quoted so a path with spaces stays whole.
  Result<std::string> ImagePath(const Context& ctx, std::string_view name) override {
    std::string unit = systemdUnitName(name);
    TQ_ASSIGN_OR_RETURN(CommandOutput out, systemctl(ctx, {"show", "--property=LoadState,ExecStart", "--", unit}));
    auto props = parseProperties(out.output);
    if (out.exitCode != 0 || !props.contains("LoadState")) return Fail(commandError("show", unit, out));
    if (props["LoadState"] == "not-found") return Fail(notInstalled(unit));
    std::string_view exec = props["ExecStart"];
    size_t at = exec.find("path=");
    // An ExecStart without "path=", such as an empty one, gives an empty string rather than an
    // error.
    if (at == std::string_view::npos) return std::string();
    // Skips the five characters of "path="; the path then runs up to the next " ;" or to the end,
    // which keeps spaces inside the path.
    exec.remove_prefix(at + 5);
    std::string_view path = TrimSpace(exec.substr(0, exec.find(" ;")));
    return fmt::format("\"{}\"", path);
  }

  Status Start(const Context& ctx, std::string_view name) override { return action(ctx, "start", name); }
  Status Stop(const Context& ctx, std::string_view name) override { return action(ctx, "stop", name); }
  Status Restart(const Context& ctx, std::string_view name) override { return action(ctx, "restart", name); }

 private:
  Result<CommandOutput> systemctl(const Context& ctx, std::vector<std::string> args) {
    // "systemctl" becomes argv[0]; the host runner swaps it for the override program when one is
    // set.
    args.insert(args.begin(), "systemctl");
    return run_(ctx, args);
  }

  // The Windows wording of the sentinel would mislead here; say it our way.
  static Error notInstalled(const std::string& unit) {
    return Error::Wrapped(fmt::format("service not installed (unit {} not found)", unit), ErrServiceNotInstalled);
  }

  static Error commandError(std::string_view verb, const std::string& unit, const CommandOutput& out) {
    std::string text = fmt::format("systemctl {} {}: exit status {}", verb, unit, out.exitCode);
    if (auto o = TrimSpace(out.output); !o.empty()) text += fmt::format(": {}", o);
    return Error(text);
  }

  Status action(const Context& ctx, std::string_view verb, std::string_view name) {
    std::string unit = systemdUnitName(name);
    // --no-block: hand the job to systemd and return, as the service
    // manager's start and stop requests do.
    TQ_ASSIGN_OR_RETURN(CommandOutput out, systemctl(ctx, {std::string(verb), "--no-block", "--", unit}));
    if (out.exitCode == 0) return Ok();
    // systemctl's status 5: no such unit.
    if (out.exitCode == 5 &&
        (out.output.find("not found") != std::string::npos || out.output.find("not loaded") != std::string::npos))
      return Fail(notInstalled(unit));
    return Fail(commandError(verb, unit, out));
  }

  CommandRunner run_;
};

}  // namespace

// Lower-cases the name and adds ".service" only when it has no dot: "Veltano-service" gives
// "veltano-service.service", while a name that already carries a suffix is kept.
std::string systemdUnitName(std::string_view serviceName) {
  std::string unit = ToLower(serviceName);
  if (unit.find('.') == std::string::npos) unit += ".service";
  return unit;
}

std::shared_ptr<ServiceControl> NewSystemdServiceControl(CommandRunner run) {
  return std::make_shared<SystemdServiceControl>(std::move(run));
}

}  // namespace tq::platform
