/*
 * Builds one load snapshot by calling the injected readers in a fixed order: a CPU sample, then
 * memory, then each disk path until one answers. Byte counts are then turned into whole MiB and
 * GiB. The Linux parsers here turn the aggregate line of /proc/stat into total and idle tick
 * counts, and /proc/meminfo into used and total bytes. sampleCPU reads the counters twice around a
 * sleep, and cpuPercentBetween turns the difference into a percentage.
 */
#include "internal/metrics/metrics.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/base/paths.h"

namespace tq::metrics {

namespace {

// Sleep between the two counter readings, so Collect blocks for about this long.
constexpr auto kCPUSample = std::chrono::milliseconds(250);

// The first unsigned integer at or after pos, skipping blanks.
std::optional<uint64_t> nextNumber(std::string_view s, size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  uint64_t v = 0;
  // from_chars stops at the first non-digit and fails when no digit follows the blanks, so a word
  // or the end of the text ends the scan; pos moves only on success.
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + s.size(), v, 10);
  if (ec != std::errc()) return std::nullopt;
  pos = static_cast<size_t>(p - s.data());
  return v;
}

}  // namespace

std::vector<std::string> diskPaths() { return {DataDir(), "/"}; }

Result<SystemMetrics> Collect() { return collectWith(systemReaders(), diskPaths()); }

Result<SystemMetrics> collectWith(const Readers& r, const std::vector<std::string>& paths) {
  SystemMetrics m;
  auto cpu = r.cpu(kCPUSample);
  if (!cpu) return Fail(Wrap(cpu.error(), "collecting CPU metrics"));
  // A reader that returns no value leaves the CPU figure at 0 rather than failing the snapshot.
  m.cpu_percent = cpu->empty() ? 0 : cpu->front();

  auto mem = r.memory();
  if (!mem) return Fail(Wrap(mem.error(), "collecting memory metrics"));

  // Paths are tried in order and the first that answers is kept; only when every path fails is the
  // last error reported, and an empty list gets a fixed error instead.
  std::optional<Error> last;
  std::optional<Usage> disk;
  for (const auto& p : paths) {
    auto d = r.disk(p);
    if (d) {
      disk = *d;
      break;
    }
    last = d.error();
  }
  if (!disk) return Fail(Wrap(last.value_or(Error("no volume to measure")), "collecting disk metrics"));

  // The shifts round down: 1.5 GiB of used memory becomes 1536 MiB, and 0.9 GiB of disk becomes 0
  // GiB.
  m.memory_used_mb = static_cast<int64_t>(mem->used >> 20);
  m.memory_total_mb = static_cast<int64_t>(mem->total >> 20);
  m.disk_used_gb = static_cast<int64_t>(disk->used >> 30);
  m.disk_total_gb = static_cast<int64_t>(disk->total >> 30);
  return m;
}

Result<CpuTimes> parseCPUTimes(std::string_view procStat) {
  // Only the aggregate line is read, and it must come first; text starting with "cpu0" or anything
  // else fails.
  if (!procStat.starts_with("cpu ")) return Fail(Error("/proc/stat: no aggregate cpu line"));
  size_t pos = 4;
  // user nice system idle iowait irq softirq steal [guest guest_nice]; guest
  // time is already part of user and nice.
  CpuTimes t;
  // At most eight columns are read, so guest and guest_nice are left out. For example, "cpu  100 0
  // 100 700 100 0 0 0 50 0" gives total 1000 and idle 800 (idle 700 + iowait 100).
  for (int i = 0; i < 8; ++i) {
    auto v = nextNumber(procStat, pos);
    if (!v) {
      if (i >= 4) break;  // older kernels have fewer columns
      return Fail(Error("/proc/stat: malformed cpu line"));
    }
    t.total += *v;
    if (i == 3 || i == 4) t.idle += *v;
  }
  return t;
}

double cpuPercentBetween(const CpuTimes& a, const CpuTimes& b) {
  // Counters that did not advance, or went backwards, give 0 instead of a division by zero.
  if (b.total <= a.total) return 0;
  double total = static_cast<double>(b.total - a.total);
  // Example: from total 1000 / idle 800 to total 1800 / idle 1400, total grows 800 and idle 600,
  // so busy is 200/800 = 25%.
  double idle = b.idle >= a.idle ? static_cast<double>(b.idle - a.idle) : 0;
  double pct = 100.0 * (total - idle) / total;
  // Clamped into the range 0 to 100.
  return pct < 0 ? 0 : (pct > 100 ? 100 : pct);
}

Result<std::vector<double>> sampleCPU(std::chrono::nanoseconds interval) {
  TQ_ASSIGN_OR_RETURN(CpuTimes a, readCPUTimes());
  std::this_thread::sleep_for(interval);
  TQ_ASSIGN_OR_RETURN(CpuTimes b, readCPUTimes());
  // A single whole-machine figure, in the vector shape that Readers::cpu returns.
  return std::vector<double>{cpuPercentBetween(a, b)};
}

Result<Usage> parseMemInfo(std::string_view meminfo) {
  std::optional<uint64_t> total, avail;
  size_t pos = 0;
  while (pos < meminfo.size()) {
    // A last line without a trailing newline is still examined.
    size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    auto value = [&](std::string_view key) -> std::optional<uint64_t> {
      if (!line.starts_with(key)) return std::nullopt;
      size_t p = key.size();
      return nextNumber(line, p);
    };
    // Values are given in kB and scaled to bytes; a key seen twice keeps its last value.
    if (auto v = value("MemTotal:")) total = *v * 1024;
    if (auto v = value("MemAvailable:")) avail = *v * 1024;
    pos = end + 1;
  }
  if (!total || !avail) return Fail(Error("/proc/meminfo: MemTotal or MemAvailable missing"));
  // Used is total minus available, floored at 0 if available exceeds total.
  return Usage{*total >= *avail ? *total - *avail : 0, *total};
}

}  // namespace tq::metrics
