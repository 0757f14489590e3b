// The program version, set by the build from the project version (a build
// that sets none says "dev"), and what the build is for.
#pragma once

#include <string_view>

namespace tq {

#ifdef TQ_VERSION
inline constexpr std::string_view kVersion = TQ_VERSION;
#else
inline constexpr std::string_view kVersion = "dev";
#endif

// "linux" or "windows": the system this build is for.
std::string_view HostOS();
// "amd64" or "arm64": the processor this build is for.
std::string_view HostArch();

}  // namespace tq
