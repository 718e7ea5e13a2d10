# Building the portable linux-amd64 client against an older glibc than
# this machine's, with this machine's GCC:
#
#   cmake -S . -B build/dist-amd64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-linux-gnu.cmake \
#     -DZINDLE_SYSROOT=build/roots/glibc-2.31-amd64 \
#     -DZINDLE_LINKED_CURL=ON -DZINDLE_STATIC_DEPS=build/linux-deps/<amd64 key>
#
# ZINDLE_SYSROOT holds the C library (cmake/glibc-sysroot.cmake);
# ZINDLE_STATIC_DEPS is the prefix that `scripts/windows-deps.sh
# build-linux amd64` fills: the static libcurl built against that sysroot,
# and links to Debian's OpenSSL and utf8proc archives and headers and to the
# header-only libraries, since the build searches only those two roots
# (never /usr/include, whose C library headers are the newer glibc's).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZINDLE_CROSS_TRIPLE x86_64-linux-gnu)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZINDLE_CROSS_TRIPLE})

if(ZINDLE_STATIC_DEPS)
  get_filename_component(ZINDLE_STATIC_DEPS "${ZINDLE_STATIC_DEPS}" ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZINDLE_STATIC_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

include(${CMAKE_CURRENT_LIST_DIR}/glibc-sysroot.cmake)
