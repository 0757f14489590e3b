/*
 * Makes sure the agent service is running or starting, with the service-manager calls made on a
 * detached thread so the caller can return as soon as its context ends. The thread and the waiter
 * share a heap slot through shared_ptr, so whichever side outlives the other still holds it.
 */
#include "internal/platform/restart_self.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/platform/platform.h"

namespace tq::platform {
namespace {

Status ensureRunning(const Context& ctx, ServiceControl& services) {
  const std::string name(kAgentServiceName);
  auto status = services.Query(ctx, name);
  // Not-installed is the one query error that ends the call; it comes back wrapped as "restart:
  // opening service ...".
  if (!status && Is(status.error(), ErrServiceNotInstalled))
    return Fail(Wrap(status.error(), fmt::format("restart: opening service {}", name)));
  // A failed query still tries the start.
  if (status && (status->is(ServiceState::Running) || status->is(ServiceState::StartPending))) return Ok();
  auto st = services.Start(ctx, name);
  // A start refused because the service already runs counts as success, as in the test's Paused
  // case.
  if (!st && !Is(st.error(), ErrServiceAlreadyRunning))
    return Fail(Wrap(st.error(), fmt::format("restart: starting service {}", name)));
  return Ok();
}

}  // namespace

Status restartSelf(const Context& ctx, std::shared_ptr<ServiceControl> services) {
  // One-slot hand-over: the task always finds room for its answer, even
  // after the caller has gone.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> result;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, ctx, services = std::move(services)] {
    Status st = ensureRunning(ctx, *services);
    std::lock_guard lock(slot->mu);
    slot->result = std::move(st);
    slot->cv.notify_all();
  }).detach();

  auto wake = ctx.OnDone([slot] {
    // Taking the lock before notifying means the waiter is either before its predicate check or
    // already asleep, so the wake-up cannot be lost.
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->result.has_value() || ctx.Done(); });
  // When the answer and the end of the context both arrive, the answer wins.
  if (slot->result) return *slot->result;
  return Fail(*ctx.Err());
}

}  // namespace tq::platform
