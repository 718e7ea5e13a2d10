# Cross-building for Windows on x86-64 with Debian's mingw-w64 (the posix
# thread model, whose libstdc++ has std::thread and std::mutex).
#
#   cmake -S . -B build/win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DZINDLE_WIN_DEPS=build/win-deps/<key>
#
# ZINDLE_WIN_DEPS is the prefix that scripts/windows-deps.sh fills with the
# static libcurl and utf8proc built from Debian's sources.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZINDLE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZINDLE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZINDLE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZINDLE_MINGW_TRIPLE}-windres)

# Libraries and headers of the target come from the mingw sysroot and the
# dependency prefix only; programs (cmake's helpers) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ZINDLE_MINGW_TRIPLE})
if(ZINDLE_WIN_DEPS)
  get_filename_component(ZINDLE_WIN_DEPS "${ZINDLE_WIN_DEPS}" ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZINDLE_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine (CMake's emulator hook; ctest and
# gtest_discover_tests use it).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND DEFINED ENV{ZINDLE_WINE})
  set(CMAKE_CROSSCOMPILING_EMULATOR $ENV{ZINDLE_WINE})
endif()
