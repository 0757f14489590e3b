// A small snapshot of the VM's load for heartbeats: CPU, memory and disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tq::metrics {

struct SystemMetrics {
  double cpu_percent = 0;      // all processors over the sampling window, 0-100
  int64_t memory_used_mb = 0;  // MiB, rounded down
  int64_t memory_total_mb = 0;
  int64_t disk_used_gb = 0;  // GiB of the agent's volume, rounded down
  int64_t disk_total_gb = 0;
  bool operator==(const SystemMetrics&) const = default;
};

struct usage {
  uint64_t used = 0;  // bytes
  uint64_t total = 0;
};

// The platform's readers; the OS file supplies them.
struct readers {
  // Total utilisation of all processors over `interval`; may return no value.
  std::function<Result<std::vector<double>>(std::chrono::nanoseconds interval)> cpu;
  std::function<Result<usage>()> memory;
  std::function<Result<usage>(const std::string& path)> disk;
};

readers systemReaders();
// Volumes tried in order for the disk figures: the agent's data directory,
// then the root of the file system.
std::vector<std::string> diskPaths();

// Takes about a quarter of a second (the CPU sample); any failure fails the
// whole snapshot.
[[nodiscard]] Result<SystemMetrics> Collect();
[[nodiscard]] Result<SystemMetrics> collectWith(const readers& r, const std::vector<std::string>& paths);

// Pure pieces of the Linux readers.
struct cpuTimes {
  uint64_t total = 0;
  uint64_t idle = 0;  // idle + iowait
};
[[nodiscard]] Result<cpuTimes> parseCPUTimes(std::string_view procStat);
double cpuPercentBetween(const cpuTimes& a, const cpuTimes& b);
// MemTotal - MemAvailable.
[[nodiscard]] Result<usage> parseMemInfo(std::string_view meminfo);

}  // namespace tq::metrics
