// Base64 as it arrives in signatures, JWT segments and the domain secret.
#include "fuzz/fuzz_check.h"
#include "internal/crypto/crypto.h"

using namespace tq::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tq::fuzz::AsText(data, size);
  (void)Base64Decode(text);
  (void)Base64URLDecode(text);

  // Any bytes survive encoding and decoding.
  auto std = Base64Decode(Base64Encode(text));
  FUZZ_CHECK(std.has_value() && *std == text);
  auto url = Base64URLDecode(Base64URLEncode(text));
  FUZZ_CHECK(url.has_value() && *url == text);
  return 0;
}
