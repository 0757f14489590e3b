# Cross-compiling for Windows x64 with MinGW-w64. The -posix compiler variant:
# the -win32 one has no std::thread. Programs link libgcc, libstdc++ and
# winpthread statically so an .exe needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_tq_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tq_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tq_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_tq_mingw}-windres)
set(CMAKE_AR ${_tq_mingw}-gcc-ar-posix)
set(CMAKE_RANLIB ${_tq_mingw}-gcc-ranlib-posix)

# The cross-built libraries of scripts/mingw-libs, one prefix each.
set(TQ_MINGW_LIBS "$ENV{TQ_MINGW_LIBS}" CACHE PATH "Cache of cross-built libraries (scripts/mingw-libs)")
if(NOT TQ_MINGW_LIBS)
  set(_tq_home "$ENV{HOME}")
  if(NOT _tq_home)
    set(_tq_home /root)
  endif()
  set(TQ_MINGW_LIBS "${_tq_home}/.cache/tq-agent/mingw-libs")
endif()
file(GLOB _tq_mingw_prefixes LIST_DIRECTORIES true ${TQ_MINGW_LIBS}/*-*)
set(CMAKE_FIND_ROOT_PATH /usr/${_tq_mingw} ${_tq_mingw_prefixes})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
