#include <sys/statvfs.h>

#include <thread>

#include "internal/base/fs.h"
#include "internal/metrics/metrics.h"

namespace tq::metrics {

namespace {

Result<CpuTimes> readCPUTimes() {
  TQ_ASSIGN_OR_RETURN(std::string text, ReadFile("/proc/stat"));
  return parseCPUTimes(text);
}

}  // namespace

Readers systemReaders() {
  Readers r;
  r.cpu = [](std::chrono::nanoseconds interval) -> Result<std::vector<double>> {
    TQ_ASSIGN_OR_RETURN(CpuTimes a, readCPUTimes());
    std::this_thread::sleep_for(interval);
    TQ_ASSIGN_OR_RETURN(CpuTimes b, readCPUTimes());
    return std::vector<double>{cpuPercentBetween(a, b)};
  };
  r.memory = []() -> Result<Usage> {
    TQ_ASSIGN_OR_RETURN(std::string text, ReadFile("/proc/meminfo"));
    return parseMemInfo(text);
  };
  r.disk = [](const std::string& path) -> Result<Usage> {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "statvfs", path));
    uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    uint64_t free = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
    return Usage{total - free, total};
  };
  return r;
}

}  // namespace tq::metrics
