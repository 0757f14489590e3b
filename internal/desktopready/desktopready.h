// Whether this VM may be handed to a user: operating-system setup finished and
// the streaming service reachable. The collector logs only changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/timefmt.h"

namespace tq::desktopready {

inline constexpr const char* kReasonOSSetup = "os_setup_in_progress";
inline constexpr const char* kReasonServiceUnreachable = "service_unreachable";
inline constexpr const char* kReasonAgentStopping = "agent_stopping";

struct Report {
  int64_t Protocol = 1;
  bool Ready = false;
  std::string BootID;  // boot time as decimal Unix seconds; empty when unknown
  bool OSSetupComplete = false;
  bool ServiceReachable = false;
  std::vector<std::string> Reasons;  // never null on the wire
  int64_t CheckedAt = 0;             // Unix seconds
  bool operator==(const Report&) const = default;
};

nlohmann::ordered_json ToJSON(const Report& r);

// (complete, note); a setup state that cannot be read is complete with a note.
using OsSetupFunc = std::function<std::pair<bool, std::string>()>;

struct CollectorOptions {
  OsSetupFunc osSetup;                  // default osSetupState
  std::function<std::string()> bootID;  // default bootID
  std::function<SysTime()> now;         // default the system clock
};

class Collector {
 public:
  // An absent logger means the process's default logger.
  explicit Collector(std::optional<log::Logger> logger = std::nullopt, CollectorOptions opts = {});
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // A check now; safe from several threads.
  Report Collect(bool serviceReachable);
  std::optional<Report> Last() const;

 private:
  void logTransitions(bool complete, const std::string& note, const Report& r);

  log::Logger logger_;
  OsSetupFunc osSetup_;
  std::function<std::string()> bootID_;
  std::function<SysTime()> now_;

  mutable std::mutex mu_;
  bool first_ = true;
  std::string lastOSNote_;
  bool lastOSDone_ = false;
  bool lastReady_ = false;
  std::optional<Report> lastReport_;
};

std::unique_ptr<Collector> New(std::optional<log::Logger> logger = std::nullopt);

// The report sent while the agent shuts down.
Report Stopping(const std::optional<Report>& last, SysTime now);

// The machine's boot time, computed once per process.
std::string bootID();
// This platform's setup check.
std::pair<bool, std::string> osSetupState();
// The cloud-init rule behind osSetupState on Linux, over a file-system root
// (tests point it at a directory of their own): not complete while cloud-init
// is installed, enabled and has started this boot without finishing.
std::pair<bool, std::string> cloudInitState(const std::string& root);

}  // namespace tq::desktopready
