// The Windows sources: the Application event log through wevtutil, and the
// streaming service's fixed locations.
#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/gostyle.h"
#include "internal/base/path_join.h"
#include "internal/base/paths.h"
#include "internal/base/proc.h"
#include "internal/diag/collect.h"

namespace tq::diag {

namespace {
constexpr auto kEventLogBudget = std::chrono::seconds(30);
}  // namespace

CollectorOptions defaultCollectorOptions() {
  CollectorOptions o;
  o.serviceDir = TQServiceDir();  // C:\Program Files\Veltano\service
  // C:\ProgramData\Veltano\service, beside the agent's own data directory.
  o.serviceDataDir = JoinPath(Dirname(Dirname(DataDir())), "service");
  o.serverDir = JoinPath(Dirname(TQServiceDir()), "server");
  o.agentUnit = "tq-agent";
  o.serviceUnit = "Veltano-service";
  return o;
}

std::vector<NetworkCommand> networkCommands() {
  return {
      {"ipconfig", {"ipconfig", "/all"}},
      {"route", {"route", "print"}},
      {"dns", {"nslookup", "localhost"}},
  };
}

// Events of one provider in the window, newest first.
Result<Capture> captureJournal(const Context& ctx, const CommandRunner& run, const std::string& provider, int64_t hours,
                               int64_t cap) {
  if (hours <= 0) hours = 24;
  const std::string query = fmt::format("*[System[Provider[@Name='{}'] and TimeCreated[timediff(@SystemTime) <= {}]]]",
                                        provider, hours * 3600000);
  auto [ectx, cancel] = WithTimeout(ctx, kEventLogBudget);
  CommandOutput out = run(ectx, "wevtutil", {"qe", "Application", "/q:" + query, "/f:text", "/rd:true"});
  cancel();
  if (out.error) {
    if (Is(*out.error, ErrExecNotFound)) return Fail(Wrap(*out.error, "wevtutil not available"));
    return Fail(Error::Wrapped(fmt::format("wevtutil query for provider {} failed: {}: {}", Quote(provider),
                                           out.error->message(), trimErrOutput(out.output)),
                               *out.error));
  }
  return finishCapture(std::move(out.output), cap);
}

}  // namespace tq::diag
