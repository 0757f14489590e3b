/*
 * Installs, uninstalls and purges the agent's services and on-disk layout. Install stages the
 * running binary into a per-version directory, points the current binary at it, registers the
 * agent service and the guard service, then starts the agent. Only the layout step and the agent
 * registration are fatal; the guard registration and the start only log warnings. Uninstall stops
 * both services, unregisters them, removes the versions and current directories, then deletes or
 * schedules deletion of the executable. Each command builds its environment with hostEnv, where
 * the platform shares the same service-control object as env.services.
 */
#include "cmd/tq-agent/install.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cmd/tq-agent/install_host.h"
#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/gostyle.h"
#include "internal/base/path_join.h"
#include "internal/platform/layout.h"
#include "internal/updater/staging_file.h"

namespace tq::cli {

namespace {

constexpr size_t kBlock = 64 * 1024;

Error noServiceManager() {
  return Error("no service manager (systemd is not running and TQ_AGENT_SYSTEMCTL is unset)");
}

log::Logger commandLogger() {
  log::HandlerOptions ho;
  ho.level = std::make_shared<log::LevelVar>(log::Level::Info);
  return log::Logger(log::NewTextHandler(log::StderrWriter(), ho));
}

// Directories come first because the version directory is created under VersionsDir. The path is
// canonicalised when possible; on error the raw ownPath is used unchanged.
Status setupVersionedLayout(const InstallEnv& env) {
  const auto& plat = *env.plat;
  if (auto st = plat.EnsureDirectories(); !st) return Fail(Wrap(st.error(), "ensuring directories"));
  if (env.ownPath.empty()) return Fail("resolving own path: executable path unknown");
  std::string self = env.ownPath;
  std::error_code ec;
  if (auto resolved = std::filesystem::canonical(self, ec); !ec) self = resolved.string();
  std::string dir = JoinPath(plat.VersionsDir(), env.version);
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(Wrap(st.error(), fmt::format("creating version dir {}", dir)));
  std::string dest = JoinPath(dir, plat.VersionedBinaryName());
  // If sameFile fails, for example on an unreadable destination, same holds an error and the copy
  // still runs.
  auto same = sameFile(self, dest);
  if (same && *same) {
    env.logger.Info("base binary already staged bit-for-bit; skipping copy", "binary", dest);
  } else if (auto st = copyBinary(self, dest); !st) {
    return Fail(Wrap(st.error(), "staging base binary"));
  }
  bool repoint = true;
  // When repointing identical binaries is disabled, a byte-equal current binary skips
  // RepointCurrent. A comparison error still leaves repoint true.
  if (!kRepointIdenticalCurrent) {
    auto current = sameFile(dest, plat.BinaryPath());
    repoint = !(current && *current);
    if (!repoint) env.logger.Info("current binary already identical; skipping repoint", "current", plat.BinaryPath());
  }
  if (repoint) {
    if (auto st = plat.RepointCurrent(env.version); !st) {
      return Fail(Wrap(st.error(), "pointing current at base version"));
    }
  }
  env.logger.Info("versioned layout ready", "version", env.version, "binary", dest, "current", plat.BinaryPath());
  return Ok();
}

// A missing guard binary is not an error: install continues with managed updates off. An already
// registered guard also counts as success, so install can be re-run.
Status registerGuardService(const Context& ctx, const InstallEnv& env) {
  auto def = guardServiceDefinition(*env.plat);
  if (auto st = Stat(def.executable); !st) {
    env.logger.Warn(
        "guard binary not found; skipping guard service registration (managed updates stay disabled until binary is "
        "placed and install re-run)",
        "path", def.executable, "error", st.error());
    return Ok();
  }
  if (!env.installer) return Fail(Wrap(noServiceManager(), "creating guard service"));
  auto st = env.installer->Install(ctx, def);
  if (!st && Is(st.error(), platform::ErrServiceExists)) {
    env.logger.Info("guard service already registered", "service", def.name);
    return Ok();
  }
  if (!st) return Fail(Wrap(st.error(), "installing guard service"));
  env.logger.Info("guard service registered", "service", def.name, "binary", def.executable);
  return Ok();
}

// Running or start-pending counts as success. An already-running error from Start, which can occur
// if the service started after the query, is also accepted.
Status startAgentService(const Context& ctx, const InstallEnv& env) {
  const std::string name(platform::kAgentServiceName);
  auto q = env.services->Query(ctx, name);
  if (!q) return Fail(Wrap(q.error(), fmt::format("opening service {}", name)));
  if (q->is(platform::ServiceState::Running) || q->is(platform::ServiceState::StartPending)) {
    env.logger.Info("agent service already running", "service", name);
    return Ok();
  }
  auto st = env.services->Start(ctx, name);
  if (!st && Is(st.error(), platform::ErrServiceAlreadyRunning)) return Ok();
  if (!st) return Fail(Wrap(st.error(), fmt::format("starting service {}", name)));
  env.logger.Info("agent service started", "service", name);
  return Ok();
}

void removeTree(const std::string& path, std::string_view what, const log::Logger& logger) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) logger.Warn(what, "path", path, "error", ec.message());
}

// If the earlier tree removal already deleted the executable, only its directory is removed again,
// and a missing directory is not warned about. Otherwise deletion is handed to scheduleSelfDelete.
void selfDelete(const InstallEnv& env) {
  std::string exe = env.plat->BinaryPath();
  std::string dir = Dirname(exe);
  if (!Exists(exe)) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      env.logger.Warn("self-delete: current binary already gone; removing current dir failed", "path", dir, "error",
                      ec.message());
    } else {
      env.logger.Info("self-delete: nothing to schedule (current binary already removed)");
    }
    return;
  }
  scheduleSelfDelete(env, exe, dir);
}

// The platform gets env.services, so layout and service calls share one service-control object.
InstallEnv hostEnv() {
  InstallEnv env;
  env.services = platform::NewServiceControl();
  env.plat = platform::NewPlatform({}, env.services);
  env.installer = platform::NewServiceInstaller();
  env.logger = commandLogger();
  env.ownPath = ownExecutable();
  env.version = AgentVersion();
  return env;
}

}  // namespace

platform::ServiceDefinition agentServiceDefinition(const platform::Platform& plat) {
  platform::ServiceDefinition d;
  d.name = std::string(platform::kAgentServiceName);
  d.displayName = "Veltano VDI Agent";
  d.description = "Veltano VDI Agent — heartbeat, metrics, session monitoring";
  d.executable = plat.BinaryPath();
  d.arguments = "run";
  d.autoStart = true;
  d.notify = true;
  d.restartDelay = std::chrono::seconds(5);
  // The agent abandons a run that has not ended 20 s after a stop.
  d.stopTimeout = std::chrono::seconds(30);
  return d;
}

platform::ServiceDefinition guardServiceDefinition(const platform::Platform& plat) {
  platform::ServiceDefinition d;
  d.name = std::string(kGuardServiceName);
  d.displayName = "Veltano VDI Agent Update Guard";
  d.description = "Veltano VDI managed self-update guard (oneshot, started on demand)";
  d.executable = JoinPath(plat.DataDir(), kGuardBinaryName);
  d.oneshot = true;
  // The guard bounds its own run to 12 minutes; the manager must not end it
  // sooner (systemd's default for a oneshot start is 90 s).
  d.startTimeout = std::chrono::seconds(15 * 60);
  return d;
}

// Returns false without reading when dest is missing or the sizes differ. Otherwise it compares
// block by block. Example: two 100 KiB files read as 64 KiB, 36 KiB, then 0. At that zero read,
// one more byte is read from dest, and the files are equal only if dest is also at its end. A
// failure to stat the source is an error, not false.
Result<bool> sameFile(const std::string& src, const std::string& dest) {
  auto s = Stat(src);
  if (!s) return Fail(Wrap(s.error(), fmt::format("stat source {}", src)));
  auto d = Stat(dest);
  if (!d) {
    if (Is(d.error(), ErrNotExist)) return false;
    return Fail(Wrap(d.error(), fmt::format("stat dest {}", dest)));
  }
  if (s->size != d->size) return false;
  auto a = updater::SourceFile::Open(src);
  if (!a) return Fail(Wrap(a.error(), fmt::format("opening {}", src)));
  auto b = updater::SourceFile::Open(dest);
  if (!b) return Fail(Wrap(b.error(), fmt::format("opening {}", dest)));
  std::string ba(kBlock, '\0'), bb(kBlock, '\0');
  for (;;) {
    auto na = a->Read(ba.data(), kBlock);
    if (!na) return Fail(Wrap(na.error(), fmt::format("reading {}", src)));
    // Fill the same length from dest so short reads cannot look like a difference.
    size_t got = 0;
    while (got < *na) {
      auto nb = b->Read(bb.data() + got, *na - got);
      if (!nb) return Fail(Wrap(nb.error(), fmt::format("reading {}", dest)));
      if (*nb == 0) break;
      got += *nb;
    }
    if (got != *na || std::string_view(ba.data(), got) != std::string_view(bb.data(), got)) return false;
    if (*na == 0) {
      char one = 0;
      auto nb = b->Read(&one, 1);
      if (!nb) return Fail(Wrap(nb.error(), fmt::format("reading {}", dest)));
      return *nb == 0;
    }
  }
}

Status copyBinary(const std::string& src, const std::string& dest) {
  auto in = updater::SourceFile::Open(src);
  if (!in) return Fail(Wrap(in.error(), fmt::format("opening source {}", src)));
  // The copy goes to dest plus ".tmp" and is renamed over dest only after sync and close, so dest
  // is never left partly written. Any leftover temp file from an earlier failed run is removed
  // first.
  std::string tmp = dest + ".tmp";
  (void)RemoveFile(tmp);
  auto out = updater::StagingFile::Create(tmp, 0755);
  if (!out) return Fail(Wrap(out.error(), fmt::format("creating temp {}", tmp)));
  // Closes and deletes the temp file before returning, so a failed copy leaves dest untouched and
  // no temp file behind.
  auto fail = [&](Error e) -> Status {
    (void)out->Close();
    (void)RemoveFile(tmp);
    return Fail(std::move(e));
  };
  std::string buf(kBlock, '\0');
  for (;;) {
    auto n = in->Read(buf.data(), kBlock);
    if (!n) return fail(Wrap(n.error(), "copying binary"));
    if (*n == 0) break;
    if (auto st = out->Write(std::string_view(buf.data(), *n)); !st) return fail(Wrap(st.error(), "copying binary"));
  }
  if (auto st = out->Sync(); !st) return fail(Wrap(st.error(), "syncing temp binary"));
  if (auto st = out->Close(); !st) {
    (void)RemoveFile(tmp);
    return Fail(Wrap(st.error(), "closing temp binary"));
  }
  if (auto st = renameOver(tmp, dest); !st) {
    (void)RemoveFile(tmp);
    return Fail(Wrap(st.error(), fmt::format("renaming {} -> {}", tmp, dest)));
  }
  return Ok();
}

// Returns false for an empty path or for any byte below 0x20, a double quote or a percent sign. A
// quote would end the quoted argument in deferredDeleteCommand, and a percent sign is expanded as
// a variable by the command interpreter.
bool safeForCommandInterpreter(std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == '"' || c == '%') return false;
  }
  return !path.empty();
}

// Each unit pings the loopback address three times as a pause and then tries to delete the
// executable. Five units are chained with " & ", so a deletion that is blocked while the process
// exits gets retried, and the directory is removed last. /s makes the interpreter strip only the
// outermost pair of quotes around the whole script.
std::string deferredDeleteCommand(std::string_view interpreter, std::string_view exe, std::string_view dir) {
  const std::string unit = fmt::format("ping -n 3 127.0.0.1 >nul & del /f /q \"{}\" >nul 2>&1", exe);
  std::string script = unit;
  for (int i = 1; i < 5; ++i) script += " & " + unit;
  script += fmt::format(" & rmdir /q \"{}\" >nul 2>&1", dir);
  return fmt::format("\"{}\" /s /c \"{}\"", interpreter, script);
}

// A service that is not installed or already stopped succeeds at once. Otherwise stop is sent and
// the state is polled every timing.poll until it is stopped or timing.limit has passed. Cancelling
// ctx ends the sleep and returns its error.
Status stopServiceAndWait(const Context& ctx, platform::ServiceControl& services, std::string_view name,
                          const log::Logger& logger, StopWait timing) {
  auto q = services.Query(ctx, name);
  if (!q && Is(q.error(), platform::ErrServiceNotInstalled)) return Ok();
  if (!q) return Fail(Wrap(q.error(), fmt::format("opening service {}", name)));
  if (q->is(platform::ServiceState::Stopped)) return Ok();
  if (auto st = services.Stop(ctx, name); !st) {
    return Fail(Wrap(st.error(), fmt::format("sending stop to service {}", name)));
  }
  auto deadline = std::chrono::steady_clock::now() + timing.limit;
  for (;;) {
    auto s = services.Query(ctx, name);
    if (!s) return Fail(Wrap(s.error(), fmt::format("querying service {} status", name)));
    if (s->is(platform::ServiceState::Stopped)) {
      logger.Info("service stopped before delete", "service", std::string(name));
      return Ok();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(fmt::format("service {} did not stop within {}", name, FormatDuration(timing.limit)));
    }
    if (auto st = SleepFor(ctx, timing.poll); !st) return Fail(st.error());
  }
}

// The layout must exist before registration, because the service definition's executable is the
// current binary path set up by the layout step.
Status runInstall(const Context& ctx, const InstallEnv& env) {
  if (auto st = setupVersionedLayout(env); !st) {
    return Fail(Wrap(
        st.error(), "versioned layout setup failed (fatal on windows; current/tq-agent.exe is the service ImagePath)"));
  }
  auto def = agentServiceDefinition(*env.plat);
  if (!env.installer) return Fail(Wrap(noServiceManager(), "creating service"));
  // An existing registration is accepted without being updated, so re-running install keeps the
  // old definition.
  if (auto st = env.installer->Install(ctx, def); !st) {
    if (!Is(st.error(), platform::ErrServiceExists)) return Fail(Wrap(st.error(), "installing service"));
    env.logger.Info("agent service already registered", "service", def.name);
  } else {
    env.logger.Info("agent service registered", "service", def.name);
  }
  if (auto st = registerGuardService(ctx, env); !st) {
    env.logger.Warn("guard service registration failed; managed updates disabled until fixed", "error", st.error());
  }
  if (auto st = startAgentService(ctx, env); !st) {
    env.logger.Warn("starting agent service failed; it will start on next boot (StartType=automatic)", "error",
                    st.error());
  }
  env.logger.Info("service installed successfully");
  return Ok();
}

// The guard is stopped before the agent. Stop failures only warn, so unregistering is still tried.
// A missing installer is fatal only after both stops.
Status runUninstall(const Context& ctx, const InstallEnv& env) {
  if (auto st = stopServiceAndWait(ctx, *env.services, kGuardServiceName, env.logger); !st) {
    env.logger.Warn("stopping guard service before delete failed", "service", std::string(kGuardServiceName), "error",
                    st.error());
  }
  if (auto st = stopServiceAndWait(ctx, *env.services, platform::kAgentServiceName, env.logger); !st) {
    env.logger.Warn("stopping agent service before delete failed", "service", std::string(platform::kAgentServiceName),
                    "error", st.error());
  }
  if (!env.installer) return Fail(Wrap(noServiceManager(), "creating service"));
  const std::string agent(platform::kAgentServiceName);
  // Agent outcomes are kept apart: unregistered, never installed, deleted but with an event-log
  // source error, or failed. None of them ends the uninstall.
  if (auto st = env.installer->Uninstall(ctx, agent); st) {
    env.logger.Info("agent service unregistered", "service", agent);
  } else if (Is(st.error(), platform::ErrServiceNotInstalled)) {
    env.logger.Info("agent service was not installed", "service", agent);
  } else if (Is(st.error(), platform::ErrEventSourceRemoval)) {
    env.logger.Warn("agent service deleted; eventlog source removal reported an error (ignored)", "error", st.error());
  } else {
    env.logger.Warn("uninstalling agent service failed", "error", st.error());
  }
  const std::string guard(kGuardServiceName);
  if (auto st = env.installer->Uninstall(ctx, guard); st) {
    env.logger.Info("guard service unregistered", "service", guard);
  } else if (Is(st.error(), platform::ErrEventSourceRemoval)) {
    env.logger.Warn("guard service deleted; eventlog source removal reported an error (ignored)", "error", st.error());
  } else if (!Is(st.error(), platform::ErrServiceNotInstalled)) {
    env.logger.Warn("uninstalling guard service failed", "error", Wrap(st.error(), "uninstalling guard service"));
  }
  // The versions tree is removed before the current directory, and selfDelete runs last so it can
  // see whether the executable survived the removal.
  removeTree(env.plat->VersionsDir(), "removing versions dir failed", env.logger);
  removeTree(Dirname(env.plat->BinaryPath()), "removing current dir failed", env.logger);
  selfDelete(env);
  env.logger.Info("service uninstalled successfully");
  return Ok();
}

// Stops the agent, then the guard, ignoring failures. It then deletes the two identity and update
// files in the data directory, where files that are already missing are fine, and removes the log
// directory. Services and binaries are not touched.
void runPurge(const Context& ctx, const InstallEnv& env) {
  (void)stopServiceAndWait(ctx, *env.services, platform::kAgentServiceName, env.logger);
  (void)stopServiceAndWait(ctx, *env.services, kGuardServiceName, env.logger);
  for (const char* name : {"credentials.json", "update.json"}) {
    std::string path = JoinPath(env.plat->DataDir(), name);
    if (auto st = RemoveFile(path); !st && !Is(st.error(), ErrNotExist)) {
      env.logger.Warn("purge: removing file failed", "path", path, "error", st.error());
    }
  }
  removeTree(env.plat->LogDir(), "purge: removing log dir failed", env.logger);
  env.logger.Info("purge: identity/config/logs removed", "dataDir", env.plat->DataDir());
}

Command InstallCommand() {
  Command c;
  c.text = texts::kInstall;
  c.body = [](const Invocation&) -> Result<int> {
    TQ_TRY(runInstall(Context::Background(), hostEnv()));
    return 0;
  };
  return c;
}

Command UninstallCommand() {
  Command c;
  c.text = texts::kUninstall;
  c.body = [](const Invocation&) -> Result<int> {
    TQ_TRY(runUninstall(Context::Background(), hostEnv()));
    return 0;
  };
  return c;
}

// Hidden from help. It always exits 0 because runPurge reports problems only as warnings.
Command PurgeCommand() {
  Command c;
  c.text = texts::kPurge;
  c.hidden = true;
  c.body = [](const Invocation&) -> Result<int> {
    runPurge(Context::Background(), hostEnv());
    return 0;
  };
  return c;
}

}  // namespace tq::cli
