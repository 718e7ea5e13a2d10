#!/usr/bin/env bash
# Builds the C libraries that the Windows build of zindle links statically,
# from Debian's own source packages at the versions this machine's Debian
# ships: libcurl (Schannel for TLS, SSPI for Negotiate/NTLM, no OpenSSL) and
# utf8proc; and, for the test programs, GoogleTest from Debian's libgtest-dev
# sources and httplib's compiled part from Debian's cpp-httplib source.
# Header-only libraries (nlohmann-json, toml++, httplib's header) are
# Debian's -dev packages, linked into the prefix.
#
#   scripts/windows-deps.sh fetch [BUILD_ROOT]   (scripts/setup.sh runs it)
#   scripts/windows-deps.sh build [BUILD_ROOT]   (default: build)
#   scripts/windows-deps.sh build-linux amd64|arm64 [BUILD_ROOT]
#                              (the portable Linux programs; see its block)
#
# `fetch` is the only step that uses the network: it adds a deb-src entry
# when needed and unpacks the source packages (with Debian's patches) into
# BUILD_ROOT/win-deps/sources-<key>. `build` compiles from there, offline,
# and prints the prefix (BUILD_ROOT/win-deps/<key>) on its last line. The
# key names the four versions, so a new Debian version builds afresh and an
# unchanged one is reused.
set -euo pipefail
cd "$(dirname "$0")/.."

# The versions installed here are the ones Debian ships for this release:
# the machine's own architecture's package (a foreign architecture's copy,
# installed for another cross build, would print a second version).
version_of() {
  dpkg-query -W -f='${source:Version}\n' "$1:$(dpkg --print-architecture)" 2>/dev/null ||
    dpkg-query -W -f='${source:Version}\n' "$1" | head -1
}
# The key of the fetched source trees: the four versions.
sources_key() {
  echo "curl-$(version_of libcurl4-openssl-dev)_utf8proc-$(version_of libutf8proc-dev)_gtest-$(version_of libgtest-dev)_httplib-$(version_of libcpp-httplib-dev)"
}
# Ends the script printing PREFIX when it was built before, or with an error
# when the sources it is built from (SOURCES) were never fetched.
reuse_or_need_sources() {  # PREFIX SOURCES BUILD_ROOT
  if [ -f "$1/.complete" ]; then
    log "reusing $1"
    echo "$1"
    exit 0
  fi
  if [ ! -f "$2/.complete" ]; then
    log "no Debian sources in $2: run ./scripts/setup.sh (or $0 fetch $3) first"
    exit 1
  fi
}

# ---------------------------------------------------------------------------
# build-linux: the static libcurl of the portable Linux release programs
# (ZINDLE_LINKED_CURL), from the same fetched Debian source, with OpenSSL
# for TLS. OpenSSL and utf8proc are Debian's own static archives
# (libssl-dev, libutf8proc-dev; for arm64 their multiarch :arm64 packages):
# their libssl.a and libcrypto.a link as they are, so OpenSSL is not built
# again. Everything is built against the older C library in
# BUILD_ROOT/roots/glibc-<version>-<arch> (scripts/setup.sh unpacks it;
# cmake/glibc-sysroot.cmake), so the program runs on systems that old. The
# prefix (BUILD_ROOT/linux-deps/<arch>-glibc-<version>-<key>, printed on
# the last line) holds libcurl and links to those archives, the OpenSSL
# headers of that architecture and the header-only libraries, since the
# build searches only its own roots (cmake/x86_64-linux-gnu.cmake,
# cmake/aarch64-linux-gnu.cmake).
#
# libcurl keeps HTTP and HTTPS with every proxy kind (http, https, SOCKS)
# and the authentication schemes OpenSSL gives (Basic, Digest, NTLM).
# Left out: every other protocol (ldap, rtmp, ftp, ... : HTTP_ONLY), ssh,
# GSSAPI (Negotiate would need a static Kerberos), libpsl and libidn2 (the
# client talks to fixed ASCII host names; both would add their Unicode
# tables), zlib, brotli and zstd (answers are never decompressed), nghttp2
# (the client speaks HTTP/1.1 only), and any compiled-in CA bundle or
# folder (it could name one distribution's only: the client looks for the
# system's itself, src/http/ca_search.h).
if [ "${1:-}" = build-linux ]; then
  arch=${2:-}
  root=${3:-build}
  case $arch in
    amd64) triple=x86_64-linux-gnu ;;
    arm64) triple=aarch64-linux-gnu ;;
    *)
      echo "usage: $0 build-linux amd64|arm64 [BUILD_ROOT]" >&2
      exit 2
      ;;
  esac
  log() { printf 'linux-deps: %s\n' "$*" >&2; }
  curl_v=$(version_of libcurl4-openssl-dev)
  sources="$PWD/$root/win-deps/sources-$(sources_key)"
  ssl_v=$(dpkg-query -W -f='${Version}' "libssl-dev:$arch" 2>/dev/null) ||
    { log "libssl-dev:$arch is not installed (run ./scripts/setup.sh)"; exit 1; }
  sysroot="$(cd "$root" && pwd)/roots/glibc-2.31-$arch"
  [ -f "$sysroot.done" ] || { log "$sysroot is missing (run ./scripts/setup.sh)"; exit 1; }
  mkdir -p "$root/linux-deps"
  prefix="$(cd "$root/linux-deps" && pwd)/$arch-glibc-2.31-curl-${curl_v}_openssl-$ssl_v"
  reuse_or_need_sources "$prefix" "$sources" "$root"
  rm -rf "$prefix" "$prefix.work"
  mkdir -p "$prefix/include" "$prefix/lib" "$prefix.work"
  for lib in libssl.a libcrypto.a libutf8proc.a; do
    [ -f "/usr/lib/$triple/$lib" ] || { log "/usr/lib/$triple/$lib is missing (run ./scripts/setup.sh)"; exit 1; }
    ln -s "/usr/lib/$triple/$lib" "$prefix/lib/$lib"
  done
  # OpenSSL's headers: the common ones, then this architecture's own.
  mkdir -p "$prefix/include/openssl"
  ln -s /usr/include/openssl/* "$prefix/include/openssl/"
  ln -sf "/usr/include/$triple/openssl/"* "$prefix/include/openssl/"
  ln -s /usr/include/utf8proc.h "$prefix/include/utf8proc.h"
  ln -s /usr/include/nlohmann "$prefix/include/nlohmann"
  ln -s /usr/include/toml++ "$prefix/include/toml++"
  mkdir -p "$prefix/share/cmake"
  ln -s /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"
  cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$triple.cmake" -DZINDLE_SYSROOT="$sysroot"
    -DZINDLE_STATIC_DEPS="$prefix")
  log "building libcurl $curl_v for linux-$arch (OpenSSL $ssl_v, glibc 2.31)"
  build_dir="$prefix.work/curl-build"
  nice -n 10 cmake -S "$(echo "$sources"/curl-*/)" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON "${cross[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
    -DENABLE_UNIX_SOCKETS=OFF >"$build_dir.log" 2>&1 || { cat "$build_dir.log"; exit 1; }
  nice -n 10 cmake --build "$build_dir" -j"$(nproc 2>/dev/null || echo 2)" >>"$build_dir.log" 2>&1 ||
    { tail -50 "$build_dir.log"; exit 1; }
  cmake --install "$build_dir" >>"$build_dir.log" 2>&1
  rm -rf "$prefix.work"
  touch "$prefix/.complete"
  log "done: $prefix"
  echo "$prefix"
  exit 0
fi
# ------------------------------------------------------ end of build-linux

mode=${1:-build}
root=${2:-build}
case $mode in
  fetch | build) ;;
  *)
    echo "usage: $0 fetch|build [BUILD_ROOT]" >&2
    exit 2
    ;;
esac
nice_cmd=(nice -n 10)
jobs=$(nproc 2>/dev/null || echo 2)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

curl_v=$(version_of libcurl4-openssl-dev)
utf8proc_v=$(version_of libutf8proc-dev)
gtest_v=$(version_of libgtest-dev)
httplib_v=$(version_of libcpp-httplib-dev)
key=$(sources_key)
mkdir -p "$root/win-deps"
prefix="$(cd "$root/win-deps" && pwd)/$key"
sources="$(cd "$root/win-deps" && pwd)/sources-$key"
log() { printf 'windows-deps: %s\n' "$*" >&2; }

if [ "$mode" = fetch ]; then
  if [ -f "$sources/.complete" ]; then
    log "sources already fetched: $sources"
    exit 0
  fi
  # A deb-src entry for the archive this machine already uses: the deb822
  # file's entries with their type changed, so suites, mirror and keys match.
  src_list=/etc/apt/sources.list.d/zindle-deb-src.sources
  if ! apt-cache showsrc curl 2>/dev/null | grep -q "^Version: ${curl_v}\$"; then
    if [ ! -f "$src_list" ]; then
      base=/etc/apt/sources.list.d/debian.sources
      [ -f "$base" ] || { log "no $base to copy the archive from"; exit 1; }
      log "adding deb-src entries ($src_list)"
      sed 's/^Types: deb$/Types: deb-src/' "$base" | $SUDO tee "$src_list" >/dev/null
    fi
    $SUDO apt-get update -qq
  fi
  rm -rf "$sources"
  mkdir -p "$sources"
  for pkg in "curl=$curl_v" "utf8proc=$utf8proc_v" "cpp-httplib=$httplib_v"; do
    log "apt-get source $pkg"
    (cd "$sources" && apt-get source -qq --only-source "$pkg" >/dev/null)
  done
  # Only the unpacked trees are needed.
  find "$sources" -maxdepth 1 -type f -delete
  touch "$sources/.complete"
  log "fetched into $sources"
  exit 0
fi

reuse_or_need_sources "$prefix" "$sources" "$root"
work="$(cd "$root/win-deps" && pwd)/work-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/include" "$prefix/lib"

toolchain="$PWD/cmake/mingw-w64-x86_64.cmake"
cmake_build() {  # cmake_build SRC BUILD [options...]
  local src=$1 build=$2
  shift 2
  "${nice_cmd[@]}" cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
  "${nice_cmd[@]}" cmake --build "$build" -j"$jobs" >>"$build.log" 2>&1 || {
    tail -50 "$build.log"
    exit 1
  }
  cmake --install "$build" >>"$build.log" 2>&1
}

# libcurl: HTTP(S) only; Schannel uses Windows' certificate store (a
# company's inspecting proxy whose root is installed in Windows just
# works), SSPI gives Negotiate and NTLM with the user's own logon. With
# ENABLE_UNICODE it opens files (CURL_CA_BUNDLE) by their UTF-8 names.
log "building libcurl $curl_v (Schannel, SSPI)"
cmake_build "$(echo "$sources"/curl-*/)" "$work/curl-build" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_UNIX_SOCKETS=OFF \
  -DENABLE_UNICODE=ON

log "building utf8proc $utf8proc_v"
cmake_build "$(echo "$sources"/utf8proc-*/)" "$work/utf8proc-build" -DUTF8PROC_INSTALL=ON

log "building GoogleTest $gtest_v"
cmake_build /usr/src/googletest "$work/gtest-build" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON

# httplib's compiled part, for the test programs' stand-in servers: Debian's
# httplib.h only declares it (the code is in its Linux shared library), so
# the source's own split.py makes the implementation file beside a header
# identical to Debian's, which stays the one the build includes.
log "building httplib $httplib_v (static, for the test stand-ins)"
mkdir -p "$work/httplib"
python3 "$(echo "$sources"/cpp-httplib-*/)split.py" -o "$work/httplib" >/dev/null
"${nice_cmd[@]}" x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -DNDEBUG -D_WIN32_WINNT=0x0A00 \
  -c "$work/httplib/httplib.cc" -o "$work/httplib/httplib.o"
x86_64-w64-mingw32-ar rcsD "$prefix/lib/libcpp-httplib.a" "$work/httplib/httplib.o"

# Header-only libraries: Debian's files, reached through the prefix (the
# cross build searches only its own roots).
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
ln -sfn /usr/include/toml++ "$prefix/include/toml++"
ln -sfn /usr/include/httplib.h "$prefix/include/httplib.h"
mkdir -p "$prefix/share/cmake"
ln -sfn /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"

rm -rf "$work"
touch "$prefix/.complete"
log "done: $prefix"
echo "$prefix"
