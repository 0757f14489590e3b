// A release descriptor as downloaded next to a release, and the detached
// signature text checked against it.
#include "fuzz/fuzz_check.h"
#include "internal/binsig/binsig.h"
#include "internal/binsig/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view whole = tq::fuzz::AsText(data, size);
  (void)tq::binsig::ParseVerifyDescriptor(whole);

  // descriptor NUL algorithm NUL signature: a random signature must never
  // verify against the release key.
  std::string_view rest = whole;
  std::string_view message = tq::fuzz::NextField(rest);
  std::string_view alg = tq::fuzz::NextField(rest);
  std::string_view signature = rest;
  FUZZ_CHECK(!tq::binsig::Verify(message, signature).has_value());
  FUZZ_CHECK(!tq::binsig::VerifyAlgorithm(alg, message, signature).has_value());
  return 0;
}
