# Dependencies of the Windows build (cmake/mingw-w64.cmake). Header-only
# libraries come from the cache of scripts/mingw-libs (the Linux packages'
# headers, nothing else of /usr/include), yaml-cpp, RE2 and GoogleTest are
# cross-built there, zlib and libgcrypt are Debian's MinGW packages.
find_package(Threads REQUIRED)
set(_tq_headers ${TQ_MINGW_LIBS}/headers/include)
if(NOT EXISTS ${_tq_headers}/fmt)
  message(FATAL_ERROR "No cross-build cache in ${TQ_MINGW_LIBS}: run scripts/bootstrap --windows")
endif()

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_tq_headers}
                                          INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_tq_headers})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_tq_headers})

find_package(yaml-cpp REQUIRED)
# RE2 (cross-built like yaml-cpp) masks secrets in diagnostics bundles, zlib
# compresses them; under the names the Linux build links them by. -static
# links zlib's archive, not its DLL.
find_package(re2 REQUIRED)
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES re2::re2)
add_library(ZLIB::ZLIB INTERFACE IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES INTERFACE_LINK_LIBRARIES z)
if(TQ_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Windows 10 APIs (RtlGetVersion, GetTickCount64, BCrypt), wide-character
# Win32 calls, and no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# Packages and programs with a Windows build. The others use Linux-only host
# code with no *_windows.cpp yet (sockets, processes, curl, OpenSSL,
# libarchive) and are left out of this build.
set(TQ_WINDOWS_DIRS base config platform crypto binsig manifest desktopready metrics http tq-agent broker tqservice agent
                    enrollment updater guard servicehost ssodelivery tq-agent-update compinstall streamingmetrics
                    ssosocket diag)

# Tests run under Wine with a prefix of this build's own.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run ${CMAKE_BINARY_DIR}/wine)
endif()
