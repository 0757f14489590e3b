// A session event line as the TQ Service pushes it to the agent's listener.
#include "internal/tqservice/session_event.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ev = tq::tqservice::ParseSessionEvent(tq::fuzz::AsText(data, size));
  if (!ev) return 0;
  // What the agent accepted it can write back and read again unchanged.
  auto again = tq::tqservice::ParseSessionEvent(tq::tqservice::EncodeSessionEvent(*ev));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *ev);
  return 0;
}
