/*
 * Names the operating system of this build as linux.
 */
#include "internal/base/version.h"

namespace tq {

std::string_view HostOS() { return "linux"; }

}  // namespace tq
