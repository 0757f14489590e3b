#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/base/fd.h"
#include "internal/metrics/metrics.h"

namespace tq::metrics {

namespace {

// A /proc file read every beat for its first lines: opened once and read
// again from the start, which makes the kernel render it afresh.
class ProcHead {
 public:
  explicit ProcHead(const char* path) : path_(path) {}

  Result<std::string> Read() {
    std::lock_guard lock(mu_);
    if (!fd_) {
      fd_.reset(::open(path_, O_RDONLY | O_CLOEXEC));
      if (!fd_) return Fail(Error::FromErrno(errno, "open", path_));
    }
    char buf[4096];
    ssize_t n;
    do {
      n = ::pread(fd_.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      fd_.reset();  // opened afresh next time
      return Fail(Error::FromErrno(err, "read", path_));
    }
    std::string_view text(buf, static_cast<size_t>(n));
    // A full buffer may end in a cut line: only whole lines count.
    if (text.size() == sizeof buf) text = text.substr(0, text.rfind('\n') + 1);
    return std::string(text);
  }

 private:
  const char* path_;
  std::mutex mu_;
  UniqueFd fd_;
};

ProcHead& procStat() {
  static ProcHead head("/proc/stat");
  return head;
}

ProcHead& procMeminfo() {
  static ProcHead head("/proc/meminfo");
  return head;
}

}  // namespace

Result<CpuTimes> readCPUTimes() {
  TQ_ASSIGN_OR_RETURN(std::string text, procStat().Read());
  return parseCPUTimes(text);
}

Readers systemReaders() {
  Readers r;
  r.cpu = sampleCPU;
  r.memory = []() -> Result<Usage> {
    TQ_ASSIGN_OR_RETURN(std::string text, procMeminfo().Read());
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
