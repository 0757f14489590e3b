#include "internal/servicehost/app.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/servicehost/sd_notify.h"
#include "internal/servicehost/service_manager.h"

namespace tq::servicehost {

void BackgroundRun::start(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(mu_);
    cancel_ = cancel;
  }
  // The task owns what it touches, so an abandoned stop leaves nothing
  // dangling behind it.
  std::thread([loop = loop_, done = done_, ctx = ctx] {
    auto st = loop(ctx);
    (void)done->TrySend(st ? nullptr : std::make_shared<const Error>(st.error()));
  }).detach();
}

Status BackgroundRun::stop() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  auto got = done_->Recv(Context::Background());
  finished_->store(true);
  if (!got) return Fail(got.error());
  if (*got) return Fail(**got);
  return Ok();
}

Status stopWithin(const std::function<Status()>& stop, std::chrono::nanoseconds limit, const log::Logger& logger) {
  // The slot carries the error (null for success) rather than a Status:
  // g++ -O2 misreads moves of expected<void, Error> through the queue.
  auto ch = std::make_shared<Channel<std::shared_ptr<const Error>>>(1);
  std::thread([ch, stop] {
    auto st = stop();
    (void)ch->TrySend(st ? nullptr : std::make_shared<const Error>(st.error()));
  }).detach();
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto got = ch->Recv(ctx);
  cancel();
  if (got) {
    if (*got) return Fail(**got);
    return Ok();
  }
  logger.Warn("agent loop did not stop in time; exiting anyway", "limit", limit);
  return Ok();
}

Result<int> RunAppUntil(std::shared_ptr<App> app, const Context& stop, const RunAppOptions& opts) {
  // The task holds the app, so a run abandoned past the stop limit still has it.
  auto runner = std::make_shared<BackgroundRun>([app](const Context& ctx) -> Status {
    TQ_TRY(app->Initialize());
    return app->Run(ctx);
  });
  auto finished = runner->finished();
  std::optional<Status> managed;
  if (!opts.serviceName.empty()) managed = runUnderServiceManager(opts.serviceName, runner, stop, opts);
  Status st = Ok();
  if (managed) {
    st = std::move(*managed);
  } else {
    runner->start(stop);
    if (sdNotifyAvailable()) (void)sdNotify("READY=1");
    stop.Wait();
    if (sdNotifyAvailable()) (void)sdNotify("STOPPING=1");
    st = stopWithin([runner] { return runner->stop(); }, opts.stopLimit, opts.logger);
  }
  if (!finished->load()) {
    // The run task is still busy; leave without tearing down what it uses.
    if (opts.abandon) {
      opts.abandon();
      return 0;
    }
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return app->Shutdown(std::move(st));
}

Result<int> RunApp(std::shared_ptr<App> app, const RunAppOptions& opts) {
  // Foreground (and systemd, which stops with SIGTERM): the run ends on
  // SIGINT or SIGTERM.
  Context sigCtx = WithSignals(Context::Background());
  return RunAppUntil(std::move(app), sigCtx, opts);
}

}  // namespace tq::servicehost
