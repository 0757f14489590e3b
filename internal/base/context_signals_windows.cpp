// Contexts cancelled by the console's stop events (Ctrl+C, Ctrl+Break, the
// console closing, log-off and shutdown), the Windows form of SIGINT/SIGTERM.
#include <windows.h>

#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/context_state.h"

namespace tq {

using detail::ContextState;

namespace {

std::mutex gWatchMu;
std::vector<std::weak_ptr<ContextState>>& watched() {
  static std::vector<std::weak_ptr<ContextState>> v;
  return v;
}

// Runs on a thread the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD) {
  std::vector<std::shared_ptr<ContextState>> live;
  {
    std::lock_guard lk(gWatchMu);
    for (auto& w : watched())
      if (auto s = w.lock()) live.push_back(std::move(s));
    watched().clear();
  }
  for (auto& s : live) s->Cancel(ErrCanceled);
  // Handled when a context took it; otherwise the default handler ends us.
  return live.empty() ? FALSE : TRUE;
}

}  // namespace

// Console events go to a handler thread, never to the program's own threads:
// there is nothing to block.
void BlockSignalsForWaiting(std::initializer_list<int>) {}

Context WithSignals(const Context& parent, std::initializer_list<int>) {
  auto [ctx, cancel] = WithCancel(parent);
  static const bool installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
  if (!installed) return ctx;  // no event source: plain child
  std::lock_guard lk(gWatchMu);
  auto& v = watched();
  std::erase_if(v, [](const std::weak_ptr<ContextState>& w) { return w.expired(); });
  v.push_back(ctx.s_);
  return ctx;
}

}  // namespace tq
