# Our own code compiles with warnings as errors; third-party headers are system includes.
set(TQ_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# g++ 12's flow-based warnings misfire inside libstdc++ (std::expected,
# char_traits) once inlined at -O2/-O3; keep them visible, not fatal.
list(APPEND TQ_WARNINGS -Wno-error=maybe-uninitialized -Wno-error=restrict
     -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread)

if(TQ_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TQ_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Fuzz builds for AFL++ (scripts/fuzz): edge coverage through gcc's trace-pc
# hook, which fuzz/driver.cpp feeds into AFL++'s runtime.
if(TQ_BUILD_FUZZ AND TQ_FUZZ_AFL_RT)
  add_compile_options(-fsanitize-coverage=trace-pc)
endif()

if(WIN32)
  set(_tq_other_os linux)
else()
  set(_tq_other_os windows)
endif()

# tq_test_executable(<target> <label> <link libraries...> SOURCES <files...>)
# One GoogleTest executable in build/tests whose cases carry the CTest label.
function(tq_test_executable target label)
  cmake_parse_arguments(T "" "" "SOURCES" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_compile_options(${target} PRIVATE ${TQ_WARNINGS})
  target_link_libraries(${target} PRIVATE ${T_UNPARSED_ARGUMENTS} tq_testsupport GTest::gtest GTest::gmock
                        GTest::gtest_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # No path of the checkout in a test's compile line (testsupport::SourceDir
  # has it), so a fresh clone elsewhere reuses the compiler cache.
  if(WIN32)
    # Listed when ctest runs (under Wine), not while building.
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TQ_BIN_DIR=${CMAKE_BINARY_DIR}/bin" LABELS ${label})
  endif()
endfunction()

# tq_package(<name> [DEPS targets...])
# One static library tq_<name> from the directory's *.cpp (tests and the other
# OS's files excluded), and, when tests are on, <name>_test from *_test.cpp
# (label unit) and <name>_process_test from *_process_test.cpp (label process).
# LINUX_ONLY names files (code and tests) that the Windows build leaves out
# because what they use has no Windows form yet.
function(tq_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;LINUX_ONLY" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    foreach(_f IN LISTS P_LINUX_ONLY)
      list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_f})
    endforeach()
  endif()
  list(FILTER _srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER _srcs EXCLUDE REGEX "_${_tq_other_os}\\.cpp$")
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(tq_${name} STATIC ${_srcs})
  target_include_directories(tq_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(tq_${name} PRIVATE ${TQ_WARNINGS})
  target_link_libraries(tq_${name} PUBLIC ${P_DEPS})
  set_property(GLOBAL APPEND PROPERTY TQ_PACKAGES tq_${name})
  if(TQ_BUILD_TESTS)
    # Tests that start real programs live in *_process_test.cpp and build into
    # their own executable, so `ctest -L unit` stays quick.
    file(GLOB _all_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    list(FILTER _all_tests EXCLUDE REGEX "_${_tq_other_os}(_process)?_test\\.cpp$")
    if(WIN32)
      foreach(_f IN LISTS P_LINUX_ONLY)
        list(REMOVE_ITEM _all_tests ${CMAKE_CURRENT_SOURCE_DIR}/${_f})
      endforeach()
    endif()
    set(_tests ${_all_tests})
    list(FILTER _tests EXCLUDE REGEX "_process_test\\.cpp$")
    set(_process_tests ${_all_tests})
    list(FILTER _process_tests INCLUDE REGEX "_process_test\\.cpp$")
    if(_tests)
      tq_test_executable(${name}_test unit tq_${name} ${P_TEST_DEPS} SOURCES ${_tests})
    endif()
    if(_process_tests)
      tq_test_executable(${name}_process_test process tq_${name} ${P_TEST_DEPS} SOURCES ${_process_tests})
    endif()
  endif()
endfunction()

# tq_program(<binary name> SOURCES ... DEPS ...)
function(tq_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_compile_options(${name} PRIVATE ${TQ_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
endfunction()
