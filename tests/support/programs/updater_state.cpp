// tq-test-updater-state: increments consecutive_failures of <dir>/update.json
// through StateStore::Update, either <count> times or forever ("loop"), for the
// cross-process lock tests.
// Usage: tq-test-updater-state <dir> <count|loop>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/updater/state_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tq-test-updater-state <dir> <count|loop>\n");
    return 2;
  }
  auto store = tq::updater::NewStateStore(argv[1]);
  // Mutual exclusion is under test here, not the back-off: retry quickly and
  // for long enough that a busy peer never makes an increment give up.
  store.setLockTiming({.attempts = 100000, .retryDelay = std::chrono::milliseconds(1)});
  bool loop = std::strcmp(argv[2], "loop") == 0;
  long count = loop ? -1 : std::atol(argv[2]);
  for (long i = 0; loop || i < count; ++i) {
    auto st = store.Update([](tq::updater::State& s) -> tq::Status {
      ++s.ConsecutiveFailures;
      return tq::Ok();
    });
    if (!st) {
      std::fprintf(stderr, "update %ld: %s\n", i, st.error().what());
      return 1;
    }
  }
  return 0;
}
