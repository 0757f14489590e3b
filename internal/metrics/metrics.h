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

struct Usage {
  uint64_t used = 0;  // bytes
  uint64_t total = 0;
};

// The platform's readers; the OS file supplies them.
struct Readers {
  // Total utilisation of all processors over `interval`; may return no value.
  std::function<Result<std::vector<double>>(std::chrono::nanoseconds interval)> cpu;
  std::function<Result<Usage>()> memory;
  std::function<Result<Usage>(const std::string& path)> disk;
};

Readers systemReaders();
// Volumes tried in order for the disk figures: the agent's data directory,
// then the root of the file system.
std::vector<std::string> diskPaths();

// Takes about a quarter of a second (the CPU sample); any failure fails the
// whole snapshot.
[[nodiscard]] Result<SystemMetrics> Collect();
[[nodiscard]] Result<SystemMetrics> collectWith(const Readers& r, const std::vector<std::string>& paths);

// Pure pieces of the Linux readers.
struct CpuTimes {
  uint64_t total = 0;
  uint64_t idle = 0;  // idle + iowait
};
[[nodiscard]] Result<CpuTimes> parseCPUTimes(std::string_view procStat);
double cpuPercentBetween(const CpuTimes& a, const CpuTimes& b);
// The system's CPU time counters now (the OS file supplies it), and the
// utilisation between two readings `interval` apart.
[[nodiscard]] Result<CpuTimes> readCPUTimes();
[[nodiscard]] Result<std::vector<double>> sampleCPU(std::chrono::nanoseconds interval);
// MemTotal - MemAvailable.
[[nodiscard]] Result<Usage> parseMemInfo(std::string_view meminfo);

}  // namespace tq::metrics
