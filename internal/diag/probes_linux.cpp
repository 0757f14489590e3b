// The Linux sources: the systemd journal stands in for the event log.
#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/gostyle.h"
#include "internal/base/paths.h"
#include "internal/base/proc.h"
#include "internal/diag/collect.h"

namespace tq::diag {

namespace {
constexpr auto kJournalBudget = std::chrono::seconds(30);
}  // namespace

CollectorOptions defaultCollectorOptions() {
  CollectorOptions o;
  o.serviceDir = TQServiceDir();
  o.serviceDataDir = SystemPath("/var/lib/veltano/service");
  o.serverDir = Dirname(TQServiceDir()) + "/server";
  return o;
}

std::vector<NetworkCommand> networkCommands() {
  return {
      {"addr", {"ip", "addr"}},
      {"route", {"ip", "route"}},
      {"dns", {"getent", "hosts", "localhost"}},
  };
}

Result<Capture> captureJournal(const Context& ctx, const CommandRunner& run, const std::string& unit, int64_t hours,
                               int64_t cap) {
  if (hours <= 0) hours = 24;
  auto [jctx, cancel] = WithTimeout(ctx, kJournalBudget);
  CommandOutput out =
      run(jctx, "journalctl",
          {"-u", unit, fmt::format("--since=-{}h", hours), "-r", "-q", "--no-pager", "-o", "short-iso"});
  cancel();
  if (out.error) {
    if (Is(*out.error, ErrExecNotFound)) return Fail(Wrap(*out.error, "journalctl not available"));
    return Fail(Error::Wrapped(fmt::format("journalctl query for unit {} failed: {}: {}", Quote(unit),
                                           out.error->message(), trimErrOutput(out.output)),
                               *out.error));
  }
  return finishCapture(std::move(out.output), cap);
}

}  // namespace tq::diag
