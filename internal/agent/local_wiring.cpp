/*
 * Builds the agent's machine-facing collaborators: a ProcProbe behind the LocalProbe interface,
 * and system metrics copied field by field from metrics::Collect into the broker's wire type, with
 * Collect's error passed through.
 */
#include "internal/agent/local_wiring.h"

namespace tq::agent {

std::shared_ptr<const tqservice::LocalProbe> newProcProbe() { return std::make_shared<ProcProbe>(); }

broker::SystemMetrics toWire(const metrics::SystemMetrics& m) {
  broker::SystemMetrics w;
  w.cpu_percent = m.cpu_percent;
  w.memory_used_mb = m.memory_used_mb;
  w.memory_total_mb = m.memory_total_mb;
  w.disk_used_gb = m.disk_used_gb;
  w.disk_total_gb = m.disk_total_gb;
  return w;
}

Result<broker::SystemMetrics> collectSystemMetrics() {
  TQ_ASSIGN_OR_RETURN(auto m, metrics::Collect());
  return toWire(m);
}

}  // namespace tq::agent
