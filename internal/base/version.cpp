/*
 * Reports the processor architecture chosen when this build was compiled.
 */
#include "internal/base/version.h"

namespace tq {

std::string_view HostArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "amd64";
#endif
}

}  // namespace tq
