// The collect_diagnostics command behind the agent's diagnostics port: one
// task per bundle runs collection, packing and delivery and hands the
// command's result back to the agent.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/ports/diagnostics_runner.h"
#include "internal/base/log.h"
#include "internal/diag/collect.h"
#include "internal/diag/deliver.h"
#include "internal/http/http.h"
#include "internal/platform/platform.h"

namespace tq::diag {

struct ServiceOptions {
  std::shared_ptr<const Collector> collector;
  std::shared_ptr<const platform::Platform> platform;  // may be absent
  // Shares the broker client's transport (trust and proxy settings).
  std::optional<http::Client> http;
  log::Logger logger = log::Default();
  // Where work files go: <data dir>/diagnostics, or a directory in the
  // system's temporary directory without a platform.
  std::string bundleDir;
};

std::string diagBundleDir(const platform::Platform* plat);

class Service final : public agent::DiagnosticsRunner {
 public:
  explicit Service(ServiceOptions opts);
  ~Service() override;

  bool start(const Context& ctx, const broker::AgentCommand& cmd, const std::string& bundleID, Done done) override;
  void wait() override;

  // The task's body: collection, packing, delivery, and the result.
  broker::CommandResult runCollectDiagnostics(const Context& ctx, const std::string& bundleID,
                                              const broker::AgentCommand& cmd) const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  ServiceOptions opts_;
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace tq::diag
