// Diagnostics collections started by collect_diagnostics.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/broker/types.h"

namespace tq::agent {

class DiagnosticsRunner {
 public:
  virtual ~DiagnosticsRunner() = default;
  // Starts a collection for a claimed bundle id; the collection queues its
  // own result when it ends. False when no collection can be started.
  virtual bool start(const Context& ctx, const broker::AgentCommand& cmd, const std::string& bundleID) = 0;
};

class NoDiagnosticsRunner final : public DiagnosticsRunner {
 public:
  bool start(const Context&, const broker::AgentCommand&, const std::string&) override { return false; }
};

}  // namespace tq::agent
