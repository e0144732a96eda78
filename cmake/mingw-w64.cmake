# Cross build for 64-bit Windows with Debian's mingw-w64. The posix thread
# variant is the one with std::thread and std::mutex. Programs are linked
# statically, so nothing but the system's own DLLs needs to sit beside them,
# and run under wine when CMake or ctest runs them here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# The one place the target triplet is written; the scripts that need it
# outside CMake (tools/dev/windows-deps.sh) read it from this line.
set(OSTREVIN_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${OSTREVIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSTREVIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OSTREVIN_MINGW_TRIPLET}-windres)

# The toolchain's own root, then the libraries tools/dev/windows-deps.sh built
# (CMAKE_PREFIX_PATH; by default its cache, OSTREVIN_WIN_DEPS or
# /var/cache/ostrevin-win-deps, as the script has it).
if(NOT CMAKE_PREFIX_PATH)
  if(DEFINED ENV{OSTREVIN_WIN_DEPS})
    set(CMAKE_PREFIX_PATH $ENV{OSTREVIN_WIN_DEPS}/prefix)
  else()
    set(CMAKE_PREFIX_PATH /var/cache/ostrevin-win-deps/prefix)
  endif()
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${OSTREVIN_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(OSTREVIN_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT OSTREVIN_WINE)
  find_program(OSTREVIN_WINE NAMES wine64 wine)
endif()
if(OSTREVIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTREVIN_WINE})
endif()
