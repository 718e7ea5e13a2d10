# Cross-building zindle and zindled for the arm64 Debian package with
# Debian's g++-aarch64-linux-gnu, against Debian 12's own arm64 libraries
# installed beside the build machine's (multiarch: libsqlite3-dev:arm64,
# libcpp-httplib-dev:arm64, libssl-dev:arm64, libcurl4-openssl-dev:arm64
# and libutf8proc-dev:arm64, which scripts/setup.sh installs):
#
#   cmake -S . -B build/dist-deb-arm64 -G Ninja -DCMAKE_BUILD_TYPE=Release \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu-multiarch.cmake \
#     -DZINDLE_BUILD_TESTS=OFF -DZINDLE_BUILD_ZINDLED=ON
#
# The programs are those of the amd64 package: zindle loads libcurl and
# libcrypto on first use, zindled links SQLite, cpp-httplib and OpenSSL.
# The portable linux-arm64 program is built with cmake/aarch64-linux-gnu.cmake
# instead (an older glibc, libcurl and OpenSSL linked in).
#
# The cross compiler searches the multiarch folders itself
# (/usr/include/aarch64-linux-gnu, /usr/lib/aarch64-linux-gnu); CMake looks
# for libraries in lib/aarch64-linux-gnu only, never in the build machine's
# lib/x86_64-linux-gnu, and pkg-config reads the arm64 .pc files.
# Header-only and architecture-independent packages (Boost, nlohmann-json)
# come from the build machine's /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZINDLE_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ZINDLE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZINDLE_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZINDLE_CROSS_TRIPLE})

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ZINDLE_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  # Debian's multiarch libc6:arm64 and the other arm64 libraries (-L /).
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)
endif()
