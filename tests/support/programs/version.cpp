// tq-test-version-current / tq-test-version-wrong: answer --version the way
// tq-agent does, with this build's version or with one no build has (the
// TQ_TEST_VERSION environment variable picks another); otherwise idle until
// killed, like a started agent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal/base/version.h"

int main(int argc, char** argv) {
#ifdef TQ_TEST_WRONG_VERSION
  std::string version = "0.0.0-wrong";
#else
  std::string version(tq::kVersion);
#endif
  if (const char* v = std::getenv("TQ_TEST_VERSION")) version = v;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
      std::printf("tq-agent version %s (linux/amd64)\n", version.c_str());
      return 0;
    }
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
