// The shape every long-running program mode follows: initialize, run until
// stopped, shut down into an exit code. RunApp hosts one such mode in the
// foreground or under a service manager.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/sync.h"

namespace tq::servicehost {

class App {
 public:
  virtual ~App() = default;
  // Runs in the app's own task, before Run; an error ends the run with it.
  [[nodiscard]] virtual Status Initialize() { return Ok(); }
  // Until ctx ends; success on a clean stop.
  [[nodiscard]] virtual Status Run(const Context& ctx) = 0;
  // The exit code for the run's result (an error is reported by the caller).
  [[nodiscard]] virtual Result<int> Shutdown(Status runResult) {
    TQ_TRY(runResult);
    return 0;
  }
};

struct RunAppOptions {
  // How long the stopped app may take to end its run.
  std::chrono::nanoseconds stopLimit = std::chrono::seconds(20);
  log::Logger logger = log::Default();
  // Leaves the process when the run outlasts stopLimit; the default flushes
  // and exits 0 without tearing down what the run task still uses.
  std::function<void()> abandon;
  // Where the host has a service manager that starts programs as named
  // services (Windows), the service this program runs as when it started it;
  // empty: foreground only.
  std::string serviceName;
};

// Starts the app's task, tells the service manager READY=1, waits for SIGINT
// or SIGTERM, tells STOPPING=1 and stops the app within the limit. The caller
// keeps SIGINT and SIGTERM blocked (see BlockSignalsForWaiting).
[[nodiscard]] Result<int> RunApp(std::shared_ptr<App> app, const RunAppOptions& opts = {});
// The same, stopping when `stop` ends instead of on a signal.
[[nodiscard]] Result<int> RunAppUntil(std::shared_ptr<App> app, const Context& stop, const RunAppOptions& opts = {});

// Calls stop in a task of its own and waits at most `limit`; past that the
// stop is abandoned with a warning and the result is success.
[[nodiscard]] Status stopWithin(const std::function<Status()>& stop, std::chrono::nanoseconds limit,
                                const log::Logger& logger);

// Start/stop adapter between a host and a run task.
class BackgroundRun {
 public:
  explicit BackgroundRun(std::function<Status(const Context&)> loop) : loop_(std::move(loop)) {}

  // Runs the loop in a detached task under a child of parent.
  void start(const Context& parent);
  // Cancels the loop and waits for its result.
  [[nodiscard]] Status stop();
  // Set once stop has seen the loop end; shared so it outlives the runner.
  std::shared_ptr<std::atomic<bool>> finished() const { return finished_; }

 private:
  std::function<Status(const Context&)> loop_;
  // The run's error, null for a clean end (see stopWithin on why not Status).
  std::shared_ptr<Channel<std::shared_ptr<const Error>>> done_ =
      std::make_shared<Channel<std::shared_ptr<const Error>>>(1);
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  CancelFunc cancel_;
};

}  // namespace tq::servicehost
