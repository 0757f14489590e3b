// What the program installs in the agent for looking at this machine: the
// process probe (Deps::probe), the display killer of the stop escalation and
// the system-metrics collaborator (Deps::collectMetrics).
#pragma once

#include <memory>

#include "internal/agent/proc_probe.h"
#include "internal/broker/types.h"
#include "internal/metrics/metrics.h"

namespace tq::agent {

// ProcProbe over the TQ Service's config.json.
std::shared_ptr<const tqservice::LocalProbe> newProcProbe();

// The heartbeat's metrics member, filled field by field from metrics::Collect.
broker::SystemMetrics toWire(const metrics::SystemMetrics& m);
[[nodiscard]] Result<broker::SystemMetrics> collectSystemMetrics();

}  // namespace tq::agent
