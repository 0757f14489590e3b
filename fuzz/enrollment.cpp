// The enrolled identity: credentials.json as read back from disk, and the
// broker-issued JWT whose payload names the update instance.
#include "internal/enrollment/enrollment.h"
#include "fuzz/fuzz_check.h"

using namespace tq::enrollment;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tq::fuzz::AsText(data, size);

  InstanceClaim claim = instanceFromJWT(text);
  FUZZ_CHECK(claim.ok || claim.value.empty());

  if (auto creds = DecodeCredentials(text)) {
    (void)instanceFromJWT(creds->JWT);
    // What was read can be saved, and saving is stable from then on.
    auto first = EncodeCredentials(*creds);
    FUZZ_CHECK(first.has_value());
    auto back = DecodeCredentials(*first);
    FUZZ_CHECK(back.has_value());
    auto second = EncodeCredentials(*back);
    FUZZ_CHECK(second.has_value());
    FUZZ_CHECK(*second == *first);
  }
  return 0;
}
