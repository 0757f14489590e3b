// The program version, set by the build from the project version; a build
// that sets none says "dev".
#pragma once

#include <string_view>

namespace tq {

#ifdef TQ_VERSION
inline constexpr std::string_view kVersion = TQ_VERSION;
#else
inline constexpr std::string_view kVersion = "dev";
#endif

}  // namespace tq
