/*
 * Windows versions of the same helpers through the C runtime's _putenv_s and _tzset; MakeUniqueDir
 * writes the random suffix itself and retries when the name is taken.
 */
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <random>
#include <system_error>

#include "tests/support/env.h"

namespace tq::testsupport {

void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
// An empty value removes the variable.
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }
void ReloadTimeZone() { _tzset(); }

bool MakeUniqueDir(std::string& tmpl) {
  if (tmpl.size() < 6) return false;
  // One generator per thread, seeded once, so tests on different threads share no generator state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The alphabet has 36 characters, so each of the last six positions gets kChars[rng() % 36];
    // the template is overwritten in place on every attempt.
    for (size_t i = tmpl.size() - 6; i < tmpl.size(); ++i) tmpl[i] = kChars[rng() % (sizeof kChars - 1)];
    std::error_code ec;
    if (std::filesystem::create_directory(tmpl, ec)) return true;
    if (ec) return false;  // create_directory reports an existing one as false without an error
  }
  // All 100 drawn names already existed.
  return false;
}

}  // namespace tq::testsupport
