# Cross-building the linux-arm64 client with Debian's g++-aarch64-linux-gnu.
#
#   cmake -S . -B build/dist-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DZINDLE_LINKED_CURL=ON -DZINDLE_STATIC_DEPS=build/linux-deps/<arm64 key>
#
# ZINDLE_STATIC_DEPS is the prefix that `scripts/windows-deps.sh
# build-linux arm64` fills: the static libcurl built from Debian's source,
# and links to Debian's arm64 OpenSSL and utf8proc archives (the
# multiarch libssl-dev:arm64 and libutf8proc-dev:arm64) and to the
# header-only libraries. Programs run under qemu-user-static. With
# -DZINDLE_SYSROOT=build/roots/glibc-2.31-arm64 the C library is that
# older glibc's instead of the cross compiler's (cmake/glibc-sysroot.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZINDLE_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ZINDLE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZINDLE_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZINDLE_CROSS_TRIPLE})

# Libraries and headers of the target come from the cross sysroot and the
# dependency prefix only (never the build machine's /usr/include, whose C
# library headers are amd64's); programs from the build machine.
if(ZINDLE_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH "")  # the sysroot is searched first anyway
else()
  set(CMAKE_FIND_ROOT_PATH /usr/${ZINDLE_CROSS_TRIPLE})
endif()
if(ZINDLE_STATIC_DEPS)
  get_filename_component(ZINDLE_STATIC_DEPS "${ZINDLE_STATIC_DEPS}" ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZINDLE_STATIC_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  # Debian's multiarch libc6:arm64 (-L /): threads hang under qemu with
  # the cross compiler's copy of the C library.
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/glibc-sysroot.cmake)
