// Windows readers: processor times from GetSystemTimes (kernel time includes
// idle time), memory from GlobalMemoryStatusEx, volumes from GetDiskFreeSpaceExW.
#include <windows.h>

#include "internal/base/win32.h"
#include "internal/metrics/metrics.h"

namespace tq::metrics {

namespace {

// FILETIME splits a 64-bit count of 100-ns ticks into two 32-bit halves; this joins them back
// together.
uint64_t ticks(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

}  // namespace

Result<CpuTimes> readCPUTimes() {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return Fail(win32::FromCode(GetLastError(), "GetSystemTimes"));
  // Kernel time already includes idle time, so kernel + user is the total, and cpuPercentBetween's
  // busy share is that total minus idle.
  return CpuTimes{ticks(kernel) + ticks(user), ticks(idle)};
}

Readers systemReaders() {
  Readers r;
  r.cpu = sampleCPU;
  r.memory = []() -> Result<Usage> {
    MEMORYSTATUSEX st{};
    // GlobalMemoryStatusEx requires dwLength to be set to the structure size before the call.
    st.dwLength = sizeof st;
    if (!GlobalMemoryStatusEx(&st)) return Fail(win32::FromCode(GetLastError(), "GlobalMemoryStatusEx"));
    return Usage{st.ullTotalPhys - st.ullAvailPhys, st.ullTotalPhys};
  };
  r.disk = [](const std::string& path) -> Result<Usage> {
    ULARGE_INTEGER total{}, totalFree{};
    if (!GetDiskFreeSpaceExW(win32::Widen(path).c_str(), nullptr, &total, &totalFree))
      return Fail(win32::FromCode(GetLastError(), "GetDiskFreeSpaceEx", path));
    // Uses the volume's total free bytes, not the caller's quota; the quota output is passed as
    // null.
    return Usage{total.QuadPart - totalFree.QuadPart, total.QuadPart};
  };
  return r;
}

}  // namespace tq::metrics
