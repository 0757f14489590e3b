// Waiting in tests for something another thread or process does. Time that
// belongs to the code's own timers is a ManualClock's, advanced by the test;
// this is for the rest (a server answering, a process ending, a thread
// reaching a state).
#pragma once

#include <chrono>
#include <thread>

namespace tq {

// Polls `pred` every `poll` until it holds or `timeout` of real time passes;
// true when it held.
template <typename Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace tq
