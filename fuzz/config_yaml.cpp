// config.yaml as the operator (or an installer template) writes it. Load
// reads a path, so each input goes through one scratch file.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/config/config.h"

namespace {

const std::string& scratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/tq-fuzz-config-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
    std::atexit([] { ::unlink(scratchPath().c_str()); });
    return tmpl;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(std::fclose(f) == 0);
  auto cfg = tq::config::Load(path);
  if (cfg) (void)tq::config::IsPlaceholderBrokerURL(cfg->Server.URL);
  (void)tq::config::IsPlaceholderBrokerURL(tq::fuzz::AsText(data, size));
  return 0;
}
