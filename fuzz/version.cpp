// Version strings offered by the broker and release descriptors: current,
// target and minimum version separated by NUL bytes.
#include "internal/updater/version.h"
#include "fuzz/fuzz_check.h"

using tq::updater::compareVersions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = tq::fuzz::AsText(data, size);
  std::string_view a = tq::fuzz::NextField(rest);
  std::string_view b = tq::fuzz::NextField(rest);
  std::string_view c = tq::fuzz::NextField(rest);

  auto ab = compareVersions(a, b);
  auto ba = compareVersions(b, a);
  // An order: antisymmetric, reflexive, and valid on both sides or neither.
  FUZZ_CHECK(ab.ok == ba.ok);
  FUZZ_CHECK(ab.order == -ba.order);
  FUZZ_CHECK(ab.ok || ab.order == 0);
  auto aa = compareVersions(a, a);
  FUZZ_CHECK(!aa.ok || aa.order == 0);
  if (ab.ok) {
    // Transitive with the third string.
    auto bc = compareVersions(b, c);
    auto ac = compareVersions(a, c);
    if (bc.ok && ab.order <= 0 && bc.order <= 0) FUZZ_CHECK(ac.ok && ac.order <= 0);
  }

  auto up = tq::updater::IsUpgrade(a, b, c);
  FUZZ_CHECK(up.allowed == up.reason.empty());
  if (up.allowed) FUZZ_CHECK(ab.ok && ab.order < 0);
  return 0;
}
