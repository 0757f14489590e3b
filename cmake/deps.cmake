find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# libarchive only checks, in tests, that our gzip writes what its gzip filter writes.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# tests/support (GoogleTest fixtures) also serves the benchmarks.
if(TQ_BUILD_TESTS OR TQ_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(TQ_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Ed25519 public keys compiled into the programs (standard base64 of the raw 32
# bytes). Defaults are the development keys; release builds pass their own.
file(STRINGS ${CMAKE_SOURCE_DIR}/tests/fixtures/keys/dev-release-pub.b64 _tq_dev_release_pub LIMIT_COUNT 1)
file(STRINGS ${CMAKE_SOURCE_DIR}/tests/fixtures/keys/dev-manifest-pub.b64 _tq_dev_manifest_pub LIMIT_COUNT 1)
set(TQ_RELEASE_PUBLIC_KEY "${_tq_dev_release_pub}" CACHE STRING "Release signing public key (base64, 32 bytes)")
set(TQ_MANIFEST_PUBLIC_KEY "${_tq_dev_manifest_pub}" CACHE STRING "Manifest vendor public key (base64, 32 bytes)")
