/*
 * Builds readiness reports. Collect asks the setup check, boot ID and clock, sets Ready only when
 * setup is complete and the service reachable, and hands the report to logTransitions, which under
 * the mutex logs only changes and stores it for Last. ToJSON fixes the field order on the wire,
 * and Stopping builds the shutdown report from the last one.
 */
#include "internal/desktopready/desktopready.h"

#include <fmt/format.h>

namespace tq::desktopready {

namespace {

int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

nlohmann::ordered_json ToJSON(const Report& r) {
  nlohmann::ordered_json j;
  j["protocol"] = r.Protocol;
  j["ready"] = r.Ready;
  j["boot_id"] = r.BootID;
  j["os_setup_complete"] = r.OSSetupComplete;
  j["service_reachable"] = r.ServiceReachable;
  // Starting from an empty array makes a report with no reasons serialize as [] rather than null.
  j["reasons"] = nlohmann::ordered_json::array();
  for (const auto& s : r.Reasons) j["reasons"].push_back(s);
  j["checked_at"] = r.CheckedAt;
  return j;
}

// Each empty option falls back to the platform default, so tests can replace only what they need.
Collector::Collector(std::optional<log::Logger> logger, CollectorOptions opts)
    : logger_(logger.value_or(log::Default()).With("component", "desktop_readiness")),
      osSetup_(opts.osSetup ? std::move(opts.osSetup) : OsSetupFunc(osSetupState)),
      bootID_(opts.bootID ? std::move(opts.bootID) : std::function<std::string()>(bootID)),
      now_(opts.now ? std::move(opts.now) : std::function<SysTime()>([] { return std::chrono::system_clock::now(); })) {
}

std::unique_ptr<Collector> New(std::optional<log::Logger> logger) {
  return std::make_unique<Collector>(std::move(logger));
}

Report Collector::Collect(bool serviceReachable) {
  // Only logTransitions takes the mutex, so the probes of concurrent Collect calls run in
  // parallel.
  auto [complete, note] = osSetup_();
  Report r;
  r.BootID = bootID_();
  r.CheckedAt = unixSeconds(now_());
  r.OSSetupComplete = complete;
  r.ServiceReachable = serviceReachable;
  r.Ready = complete && serviceReachable;
  // Reasons keep a fixed order: setup before service.
  if (!complete) r.Reasons.push_back(kReasonOSSetup);
  if (!serviceReachable) r.Reasons.push_back(kReasonServiceUnreachable);
  logTransitions(complete, note, r);
  return r;
}

std::optional<Report> Collector::Last() const {
  std::lock_guard lk(mu_);
  return lastReport_;
}

void Collector::logTransitions(bool complete, const std::string& note, const Report& r) {
  std::lock_guard lk(mu_);
  // The first call always logs; later calls log only when completion or the note changes, and a
  // non-empty note logs a warning instead of the info line.
  if (first_ || complete != lastOSDone_ || note != lastOSNote_) {
    if (!note.empty()) {
      logger_.Warn("os setup state unknown, assuming complete", "note", note);
    } else {
      logger_.Info("os setup state", "complete", complete);
    }
  }
  if (first_ || r.Ready != lastReady_) {
    logger_.Info("desktop readiness changed", "ready", r.Ready, "reasons", r.Reasons, "service_reachable",
                 r.ServiceReachable);
  }
  lastOSDone_ = complete;
  lastOSNote_ = note;
  lastReady_ = r.Ready;
  lastReport_ = r;
  first_ = false;
}

// With a last report its boot ID and flags are copied; without one the boot ID comes from bootID()
// and both flags stay false.
Report Stopping(const std::optional<Report>& last, SysTime now) {
  Report r;
  r.Ready = false;
  r.Reasons = {kReasonAgentStopping};
  r.CheckedAt = unixSeconds(now);
  if (last) {
    r.BootID = last->BootID;
    r.OSSetupComplete = last->OSSetupComplete;
    r.ServiceReachable = last->ServiceReachable;
  } else {
    r.BootID = bootID();
  }
  return r;
}

}  // namespace tq::desktopready
