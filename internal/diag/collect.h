// Gathering a diagnostics bundle: the agent's and the streaming service's
// logs and journal extracts, configuration files, system and network
// summaries, metrics, applied policies and the behavioural manifest. Every
// text is masked on its way in; per-file, per-source and whole-bundle caps
// bound what is kept, and the BundleManifest says what was cut or failed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/config/config.h"
#include "internal/diag/bundle.h"
#include "internal/diag/redact.h"
#include "internal/platform/platform.h"

namespace tq::diag {

inline constexpr int64_t kSourceCap = 16 * 1024 * 1024;

// What the broker asked for (the payload's `scope`).
struct Scope {
  std::optional<std::vector<std::string>> Components;
  int64_t SinceHours = 0;
  bool IncludeDumps = false;
  int64_t MaxMB = 0;

  bool wants(std::string_view component) const;
  int64_t sinceHours() const { return SinceHours < 1 ? 24 : SinceHours; }
  int64_t maxBytes() const { return MaxMB < 1 ? int64_t{64} << 20 : MaxMB * 1048576; }
};
Scope ScopeFromPayload(const std::optional<OrderedJson>& payload);

// A finished command: its combined output, and the failure (start error,
// non-zero exit, deadline) if any.
struct CommandOutput {
  std::string output;
  std::optional<Error> error;
};
using CommandRunner =
    std::function<CommandOutput(const Context&, const std::string& program, const std::vector<std::string>& args)>;
// Runs the program directly (no shell) with its output capped at maxOutput.
CommandRunner processRunner(size_t maxOutput);

struct MetricsFigures {
  double cpuPercent = 0;
  int64_t memoryUsedMB = 0, memoryTotalMB = 0, diskUsedGB = 0, diskTotalGB = 0;
};

struct CollectorOptions {
  config::Config cfg;
  std::shared_ptr<const platform::Platform> platform;  // may be absent
  log::Logger logger = log::Default();
  std::string agentVersion;
  // The applied policies as a JSON object; absent or none: the safe-defaults note.
  std::function<std::optional<OrderedJson>()> policies;
  std::function<Result<MetricsFigures>()> metrics;
  CommandRunner runner;          // absent: processRunner
  std::function<SysTime()> now;  // absent: the system clock
  // Where the streaming service keeps its files (relocated system paths).
  std::string serviceDir;      // /opt/veltano/service
  std::string serviceDataDir;  // /var/lib/veltano/service
  std::string serverDir;       // /opt/veltano/server
  // The two log sources: journal units on Linux, event-log providers on Windows.
  std::string agentUnit = "tq-agent.service";
  std::string serviceUnit = "veltano-service.service";
  // Where artifacts wait until packing; empty keeps them in memory.
  std::string spoolDir;
  std::string signature;  // the compiled manifest signature
  // Per-file and per-source cap.
  int64_t sourceCap = kSourceCap;
};

// The host's locations of the streaming service's files (under the
// relocatable root) and its log sources.
CollectorOptions defaultCollectorOptions();

class Collector {
 public:
  explicit Collector(CollectorOptions opts);
  // Never fails: every problem is recorded in the bundle.
  Bundle Collect(const Context& ctx, const std::string& bundleID, const Scope& scope) const;

 private:
  CollectorOptions opts_;
};

// Probes (exposed for tests).
struct Capture {
  std::string text;
  int64_t lines = 0;
  bool cut = false;
};
extern const Error ErrNoEntries;  // "no entries in window"
[[nodiscard]] Result<Capture> captureJournal(const Context& ctx, const CommandRunner& run, const std::string& unit,
                                             int64_t hours, int64_t cap);
[[nodiscard]] Result<Capture> finishCapture(std::string output, int64_t cap);
// The first n bytes, cut back to the end of their last whole line.
std::string headLines(std::string_view data, size_t n);
int64_t countLines(std::string_view data);
std::string trimErrOutput(std::string_view output);
std::string systemInfo(const platform::Platform* plat, SysTime now);
std::string networkInfo(const Context& ctx, const CommandRunner& run);
struct NetworkCommand {
  const char* label;
  std::vector<std::string> words;
};
// The host's network commands for networkInfo, in order.
std::vector<NetworkCommand> networkCommands();
[[nodiscard]] Result<std::string> metricsSnapshot(const std::function<Result<MetricsFigures>()>& metrics, SysTime now);
std::string appliedPolicies(const std::function<std::optional<OrderedJson>()>& provider, Redactor& masker);

}  // namespace tq::diag
