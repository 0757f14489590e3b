// Contexts cancelled by POSIX signals, received on a signalfd.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/context_state.h"

namespace tq {

using detail::ContextState;

namespace {

sigset_t SignalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  if (signals.size() == 0) {
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
  }
  for (int s : signals) sigaddset(&set, s);
  return set;
}

// Owns the signal-waiting thread; destroyed with the context's state.
struct SignalWatcher {
  int sfd = -1;
  int wake = -1;
  std::thread thread;

  ~SignalWatcher() {
    uint64_t one = 1;
    if (wake >= 0) (void)!write(wake, &one, sizeof one);
    if (thread.joinable()) {
      // The state can die on the watcher thread itself (it briefly holds a
      // strong reference while cancelling); it then exits on its own.
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else
        thread.join();
    }
    if (sfd >= 0) close(sfd);
    if (wake >= 0) close(wake);
  }
};

}  // namespace

void BlockSignalsForWaiting(std::initializer_list<int> signals) {
  sigset_t set = SignalSet(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Context WithSignals(const Context& parent, std::initializer_list<int> signals) {
  auto [ctx, cancel] = WithCancel(parent);
  sigset_t set = SignalSet(signals);
  // Block in this thread too, so a process that forgot BlockSignalsForWaiting
  // at least works while it has a single thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto watcher = std::make_shared<SignalWatcher>();
  watcher->sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  watcher->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watcher->sfd < 0 || watcher->wake < 0) return ctx;  // no signal source: plain child
  int sfd = watcher->sfd, wake = watcher->wake;
  std::weak_ptr<ContextState> w = ctx.s_;
  watcher->thread = std::thread([sfd, wake, w] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      pollfd fds[2] = {{sfd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        if (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          if (auto s = w.lock()) s->Cancel(ErrCanceled);
          return;
        }
      }
    }
  });
  // Stop waiting once the context ends another way. Stored without a
  // Registration (which would keep the state alive through the watcher): the
  // callback dies with the state, after the watcher's thread is joined.
  {
    std::unique_lock lk(ctx.s_->mu);
    ctx.s_->attachment = watcher;
    if (!ctx.s_->err) {
      ctx.s_->callbacks.emplace(ctx.s_->next_id++, [wake] {
        uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
      });
      wake = -1;
    }
  }
  if (wake >= 0) {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }
  return ctx;
}

}  // namespace tq
