// update.json and update-command.json as the agent and the update guard read
// them back, and the holder id in their lock files.
#include "fuzz/fuzz_check.h"
#include "internal/base/fs.h"
#include "internal/updater/state_store.h"

using namespace tq::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tq::fuzz::AsText(data, size);
  FUZZ_CHECK(tq::LockFileHolder(text) >= 0);
  if (auto state = DecodeState(text)) {
    std::string first = EncodeState(*state);
    auto back = DecodeState(first);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *state);
    FUZZ_CHECK(EncodeState(*back) == first);
  }
  return 0;
}
