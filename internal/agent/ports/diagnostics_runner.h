// Diagnostics collections started by collect_diagnostics.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/broker/types.h"

namespace tq::agent {

class DiagnosticsRunner {
 public:
  // Receives the collection's result once, when it has ended.
  using Done = std::function<void(broker::CommandResult)>;
  virtual ~DiagnosticsRunner() = default;
  // Starts a collection for a claimed bundle id on a task of its own; `done`
  // gets its result. False when no collection can be started (then `done` is
  // never called).
  virtual bool start(const Context& ctx, const broker::AgentCommand& cmd, const std::string& bundleID, Done done) = 0;
  // The run is over: waits for the collections still running (they end soon,
  // their context being the run's).
  virtual void wait() {}
};

class NoDiagnosticsRunner final : public DiagnosticsRunner {
 public:
  bool start(const Context&, const broker::AgentCommand&, const std::string&, Done) override { return false; }
};

}  // namespace tq::agent
