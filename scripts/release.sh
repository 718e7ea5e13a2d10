#!/usr/bin/env bash
# Builds a release of zindle into dist/ (or --out DIR):
#
#   zindle-<version>-linux-amd64.tar.gz   the portable program, README.md and
#                                          the shell completions (bash, zsh,
#                                          fish, PowerShell) written by the
#                                          program
#   zindle-<version>-linux-arm64.tar.gz   the same for 64-bit ARM (cross-built)
#   zindle-<version>-windows-amd64.zip    the same for Windows (--windows)
#   zindle-<version>-py3-none-manylinux_2_<N>_x86_64.whl
#   zindle-<version>-py3-none-manylinux_2_<N>_aarch64.whl
#                                          the wheels for pip, pipx and uv; N
#                                          is the newest glibc the program needs
#   zindle-<version>-py3-none-win_amd64.whl
#                                          the same for Windows (--windows)
#   zindle_<version>_amd64.deb            the Debian package (zindle, zindled,
#                                          completions, a systemd user unit)
#   zindle_<version>_arm64.deb            the same for 64-bit ARM (cross-built)
#   SHA256SUMS                             the checksums of the assets above
#   release.json                           the release record, as GitHub's
#                                          release list gives one (what
#                                          `upgrade` and `doctor` read)
#   zindle.rb                              the Homebrew formula of the tap
#   npm/zindle, npm/zindle-<platform>      the npm packages, ready to publish
#                                          (linux-x64, linux-arm64, win32-x64)
#
# The Linux archives, wheels and npm packages carry the portable programs:
# libcurl and OpenSSL linked in (ZINDLE_LINKED_CURL, the static libcurl
# that `scripts/windows-deps.sh build-linux` builds from Debian's source),
# the C++ runtime too, so they need only glibc's libraries; a Release build
# of the zindle target alone in build/dist-amd64 and build/dist-arm64
# (cross-built with g++-aarch64-linux-gnu), the programs at
# build/dist-<arch>/src/zindle. The .deb keeps the build that loads the
# system's libcurl and libcrypto on first use (build/dist, or --from-build),
# which follows Debian's security updates; the arm64 .deb's zindle and
# zindled are the same build cross-compiled with g++-aarch64-linux-gnu
# against Debian 12's own arm64 libraries (the multiarch :arm64 -dev
# packages, cmake/aarch64-linux-gnu-multiarch.cmake) in
# build/dist-deb-arm64. Both packages come from one function: their
# Depends are dpkg-shlibdeps' reading of each architecture's programs
# (the :arm64 libraries' shlibs and symbols files) plus the lazily loaded
# libraries.
#
# The version is the CMake project version (CMakeLists.txt), and nowhere
# else. Every archive is reproducible: its times are SOURCE_DATE_EPOCH (by
# default the commit's time), its entries sorted, its owners 0, so two runs
# on the same commit give the same SHA256SUMS.
#
# Usage: scripts/release.sh [--from-build DIR] [--windows] [--out DIR]
#        scripts/release.sh --portable amd64|arm64
#        scripts/release.sh --deb-arm64
#   --from-build DIR  package DIR/src/zindle and DIR/src/zindled/zindled
#                     (the amd64 .deb) instead of building them (by default
#                     a Release build in build/dist); the portable programs
#                     and the arm64 .deb's are built (or brought up to date)
#                     all the same
#   --portable ARCH   only build build/dist-ARCH/src/zindle, check that it
#                     needs nothing beyond glibc, and print its path
#   --deb-arm64       only build the arm64 .deb's zindle and zindled in
#                     build/dist-deb-arm64 and print the folder
#   --windows         also package zindle.exe (built with scripts/windows.sh
#                     when build/win has none)
#   --out DIR         where everything goes (default: dist)
#
# TODO: the win_amd64 wheel.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

from_build=""
windows=0
out=dist
portable_only=""
deb_arm64_only=0
usage="usage: $0 [--from-build DIR] [--windows] [--out DIR] | --portable amd64|arm64 | --deb-arm64"
while [ $# -gt 0 ]; do
  case "$1" in
    --from-build) from_build=${2:?--from-build needs a folder}; shift 2 ;;
    --windows) windows=1; shift ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --portable)
      portable_only=${2:-}
      case $portable_only in amd64 | arm64) ;; *) echo "$usage" >&2; exit 2 ;; esac
      shift 2
      ;;
    --deb-arm64) deb_arm64_only=1; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

step() { printf '== release: %s\n' "$*"; }
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The source folder's path is left out of the binaries, so that another
# clone of the same commit builds the same bytes.
prefix_map=("-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$root=." "-DCMAKE_C_FLAGS=-ffile-prefix-map=$root=.")

# glibc_need PROGRAM: the newest glibc version the program asks for (the
# N of 2.N), from its symbol version needs; readelf reads every
# architecture's programs.
glibc_need() {
  readelf -V --wide "$1" | grep -o 'GLIBC_2\.[0-9]*' | sed 's/GLIBC_2\.//' | sort -n | tail -1
}

# portable ARCH: brings build/dist-ARCH/src/zindle up to date (the static
# libcurl first, reused once built), built against the older glibc that
# scripts/setup.sh unpacks into build/roots/glibc-<floor>-ARCH, and checks
# that it needs no shared library beyond glibc's and no glibc newer than
# that.
glibc_floor=2.31
portable() {
  local arch=$1 dir=build/dist-$1 deps triple=x86_64-linux-gnu
  [ "$arch" = arm64 ] && triple=aarch64-linux-gnu
  deps=$(scripts/windows-deps.sh build-linux "$arch" | tail -1)
  # A folder configured for another C library is made afresh. The flags go
  # in as the toolchain's initial ones (cmake/glibc-sysroot.cmake adds the
  # C library's own to them).
  grep -qx "ZINDLE_SYSROOT:UNINITIALIZED=$root/build/roots/glibc-$glibc_floor-$arch" \
    "$dir/CMakeCache.txt" 2>/dev/null || rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triple.cmake" \
    -DZINDLE_SYSROOT="$root/build/roots/glibc-$glibc_floor-$arch" \
    -DZINDLE_LINKED_CURL=ON -DZINDLE_STATIC_DEPS="$deps" "${launcher[@]}" \
    "${prefix_map[@]/_FLAGS=/_FLAGS_INIT=}" >/dev/null
  cmake --build "$dir" -j"$(nproc 2>/dev/null || echo 2)" --target zindle >&2
  local lib
  for lib in $(readelf -d "$dir/src/zindle" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    case $lib in
      libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | ld-linux-*.so.*) ;;
      *) echo "release: $dir/src/zindle needs $lib, not only glibc" >&2; exit 1 ;;
    esac
  done
  local need
  need=$(glibc_need "$dir/src/zindle")
  [ "$need" -le "${glibc_floor#2.}" ] ||
    { echo "release: $dir/src/zindle needs glibc 2.$need, more than $glibc_floor" >&2; exit 1; }
}

# deb_arm64: brings build/dist-deb-arm64's zindle and zindled up to date,
# the programs of the arm64 .deb: a Release build of the two targets,
# cross-compiled against Debian 12's arm64 libraries (multiarch), and
# checks that both are arm64 programs.
deb_arm64_dir=build/dist-deb-arm64
deb_arm64() {
  local dir=$deb_arm64_dir bin
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_TESTS=OFF \
    -DZINDLE_BUILD_ZINDLED=ON -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu-multiarch.cmake" \
    "${launcher[@]}" "${prefix_map[@]}" >/dev/null
  cmake --build "$dir" -j"$(nproc 2>/dev/null || echo 2)" --target zindle zindled >&2
  for bin in "$dir/src/zindle" "$dir/src/zindled/zindled"; do
    readelf -h "$bin" 2>/dev/null | grep -q 'Machine: *AArch64' ||
      { echo "release: $bin is not an arm64 program" >&2; exit 1; }
  done
}

if [ -n "$portable_only" ]; then
  step "portable linux-$portable_only program in build/dist-$portable_only" >&2
  portable "$portable_only"
  echo "$root/build/dist-$portable_only/src/zindle"
  exit 0
fi
if [ "$deb_arm64_only" = 1 ]; then
  step "the arm64 .deb's zindle and zindled in $deb_arm64_dir" >&2
  deb_arm64
  echo "$root/$deb_arm64_dir"
  exit 0
fi

version=$(sed -n 's/^project(zindle VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no project version in CMakeLists.txt" >&2; exit 1; }
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)
fi
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C
umask 022

# The binaries.
if [ -n "$from_build" ]; then
  build=$from_build
else
  build=build/dist
  step "Release build of zindle and zindled in $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_TESTS=OFF \
    "${launcher[@]}" "${prefix_map[@]}" >/dev/null
  cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target zindle zindled
fi
step "portable linux-amd64 and linux-arm64 programs in build/dist-amd64 and build/dist-arm64"
portable amd64
portable arm64
step "the arm64 .deb's zindle and zindled in $deb_arm64_dir"
deb_arm64
for bin in "$build/src/zindle" "$build/src/zindled/zindled" build/dist-amd64/src/zindle \
  build/dist-arm64/src/zindle "$deb_arm64_dir/src/zindle" "$deb_arm64_dir/src/zindled/zindled"; do
  [ -x "$bin" ] || { echo "release: $bin is missing" >&2; exit 1; }
done
qemu=(qemu-aarch64-static -L /)
for run in "$build/src/zindle" build/dist-amd64/src/zindle "${qemu[*]} build/dist-arm64/src/zindle" \
  "${qemu[*]} $deb_arm64_dir/src/zindle"; do
  # shellcheck disable=SC2086
  built=$($run --version)
  [ "$built" = "zindle, version $version" ] ||
    { echo "release: $run says \"$built\", not version $version" >&2; exit 1; }
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
# Only what this script makes is replaced; nothing else in the folder is
# read into the checksums.
rm -rf "$out/npm" "$out"/zindle-* "$out"/zindle_* "$out/zindle.rb" "$out/SHA256SUMS" "$out/release.json"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Programs without their symbols, the same on every run: the .debs'
# (zindle loading libcurl, zindled) and the portable ones.
mkdir -p "$work/bin"
strip --strip-unneeded -o "$work/bin/zindle" "$build/src/zindle"
strip --strip-unneeded -o "$work/bin/zindled" "$build/src/zindled/zindled"
aarch64-linux-gnu-strip --strip-unneeded -o "$work/bin/zindle-deb-arm64" "$deb_arm64_dir/src/zindle"
aarch64-linux-gnu-strip --strip-unneeded -o "$work/bin/zindled-deb-arm64" "$deb_arm64_dir/src/zindled/zindled"
strip --strip-unneeded -o "$work/bin/zindle-linux-amd64" build/dist-amd64/src/zindle
aarch64-linux-gnu-strip --strip-unneeded -o "$work/bin/zindle-linux-arm64" build/dist-arm64/src/zindle
chmod 0755 "$work/bin/"*

# The shell completions, written by the program itself.
mkdir -p "$work/completions"
"$work/bin/zindle" completion bash >"$work/completions/zindle.bash"
"$work/bin/zindle" completion zsh >"$work/completions/_zindle"
"$work/bin/zindle" completion fish >"$work/completions/zindle.fish"
"$work/bin/zindle" completion powershell >"$work/completions/zindle.ps1"

# One archive's folder: the program, the README and the completions.
stage() {  # stage FOLDER PROGRAM NAME_IN_ARCHIVE
  mkdir -p "$1/completions"
  install -m 0755 "$2" "$1/$3"
  install -m 0644 README.md "$1/README.md"
  install -m 0644 "$work/completions/"* "$1/completions/"
}
targz() {  # targz ARCHIVE FOLDER_IN_WORK
  tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -C "$work" -cf - "$2" | gzip -n -9 >"$1"
}

for arch in amd64 arm64; do
  step "linux-$arch archive"
  name="zindle-$version-linux-$arch"
  stage "$work/$name" "$work/bin/zindle-linux-$arch" zindle
  targz "$out/$name.tar.gz" "$name"
done

name="zindle-$version-windows-amd64"
if [ "$windows" = 1 ]; then
  step "windows-amd64 archive"
  [ -f build/win/src/zindle.exe ] || scripts/windows.sh
  stage "$work/$name" build/win/src/zindle.exe zindle.exe
  python3 packaging/zipdir.py "$out/$name.zip" "$work/$name" "$name"
else
  step "windows-amd64 archive skipped (pass --windows: scripts/windows.sh builds zindle.exe)"
fi

step "npm packages"
# zindle and one package per platform built here; npm installs only the one
# whose os and cpu fields match the machine.
mkdir -p "$out/npm"
npm_platform() {  # npm_platform PLATFORM OS CPU PROGRAM BINARY_NAME
  local dir="$out/npm/zindle-$1"
  mkdir -p "$dir/bin"
  sed -e "s/@VERSION@/$version/g" -e "s/@PLATFORM@/$1/g" -e "s/@OS@/$2/g" -e "s/@CPU@/$3/g" \
    -e "s/@BINARY@/$5/g" packaging/npm/platform/package.json.in >"$dir/package.json"
  install -m 0755 "$4" "$dir/bin/$5"
  platforms+=("zindle-$1")
}
platforms=()
npm_platform linux-x64 linux x64 "$work/bin/zindle-linux-amd64" zindle
npm_platform linux-arm64 linux arm64 "$work/bin/zindle-linux-arm64" zindle
if [ -f "$work/zindle-$version-windows-amd64/zindle.exe" ]; then
  npm_platform win32-x64 win32 x64 "$work/zindle-$version-windows-amd64/zindle.exe" zindle.exe
fi
optional=$(printf '%s\n' "${platforms[@]}" | sort |
  python3 -c 'import json, sys; print(json.dumps({n.strip(): sys.argv[1] for n in sys.stdin}, indent=2).replace("\n", "\n  "))' "$version")
mkdir -p "$out/npm/zindle/bin"
python3 - "$version" "$optional" packaging/npm/zindle/package.json.in >"$out/npm/zindle/package.json" <<'PY'
import sys
version, optional, template = sys.argv[1:]
text = open(template, encoding="utf-8").read()
sys.stdout.write(text.replace("@VERSION@", version).replace("@OPTIONAL@", optional))
PY
install -m 0755 packaging/npm/zindle/bin/zindle "$out/npm/zindle/bin/zindle"
install -m 0644 packaging/npm/zindle/install.js packaging/npm/zindle/platform.js README.md "$out/npm/zindle/"

step "Python wheels"
# The manylinux tag names the newest glibc symbol version the program uses.
for pair in amd64:x86_64 arm64:aarch64; do
  arch=${pair%%:*}
  glibc=$(glibc_need "$work/bin/zindle-linux-$arch")
  [ -n "$glibc" ] || { echo "release: no glibc symbol versions in the $arch program" >&2; exit 1; }
  python3 packaging/python/build_wheel.py "$out" "$version" "manylinux_2_${glibc}_${pair#*:}" \
    "$work/bin/zindle-linux-$arch" README.md >/dev/null
done
# The Windows wheel: zindle.exe in site-packages and a console-script entry
# (pip makes Scripts\zindle.exe from it; see build_wheel.py).
if [ -f "$work/zindle-$version-windows-amd64/zindle.exe" ]; then
  python3 packaging/python/build_wheel.py "$out" "$version" win_amd64 \
    "$work/zindle-$version-windows-amd64/zindle.exe" README.md >/dev/null
fi

step "Debian packages (amd64, arm64)"
maintainer=${ZINDLE_DEB_MAINTAINER:-Tarnwick Labs <zindle@tarnwicklabs.com>}
# debian_package ARCH ZINDLE ZINDLED: $out/zindle_<version>_ARCH.deb with
# the two programs of that architecture and the same completions, unit and
# documents. The Depends are what dpkg-shlibdeps reads from the programs
# for ARCH (for arm64 from the multiarch :arm64 packages' shlibs and
# symbols files, which the cross build links against), plus the lazily
# loaded libraries (libcurl for HTTP, libcrypto for sign-in), which it
# cannot see.
debian_package() {
  local arch=$1 deb=$work/deb-$1 shlibs depends lazy size
  install -D -m 0755 "$2" "$deb/usr/bin/zindle"
  install -D -m 0755 "$3" "$deb/usr/bin/zindled"
  install -D -m 0644 "$work/completions/zindle.bash" "$deb/usr/share/bash-completion/completions/zindle"
  install -D -m 0644 "$work/completions/_zindle" "$deb/usr/share/zsh/vendor-completions/_zindle"
  install -D -m 0644 "$work/completions/zindle.fish" "$deb/usr/share/fish/vendor_completions.d/zindle.fish"
  install -D -m 0644 packaging/debian/zindled.service "$deb/usr/lib/systemd/user/zindled.service"
  install -D -m 0644 packaging/debian/copyright "$deb/usr/share/doc/zindle/copyright"
  sed -e "s/@VERSION@/$version/g" -e "s|@MAINTAINER@|$maintainer|g" \
    -e "s|@DATE@|$(date -u -R -d "@$SOURCE_DATE_EPOCH")|g" packaging/debian/changelog.in |
    gzip -n -9 >"$deb/usr/share/doc/zindle/changelog.gz"
  chmod 0644 "$deb/usr/share/doc/zindle/changelog.gz"
  mkdir -p "$work/shlibs-$arch/debian" "$deb/DEBIAN"
  printf 'Source: zindle\n\nPackage: zindle\nArchitecture: any\n' >"$work/shlibs-$arch/debian/control"
  shlibs=$(cd "$work/shlibs-$arch" &&
    DEB_HOST_ARCH=$arch dpkg-shlibdeps -O -e"$deb/usr/bin/zindle" -e"$deb/usr/bin/zindled" 2>"$work/shlibs-$arch.log") ||
    { cat "$work/shlibs-$arch.log" >&2; echo "release: dpkg-shlibdeps failed for the $arch programs" >&2; exit 1; }
  shlibs=$(printf '%s\n' "$shlibs" | sed -n 's/^shlibs:Depends=//p')
  [ -n "$shlibs" ] || { echo "release: dpkg-shlibdeps found no library of the $arch programs" >&2; exit 1; }
  depends=$shlibs
  for lazy in "libcurl4 | libcurl4t64" "libssl3 | libssl3t64"; do
    case ", $depends" in
      *", ${lazy%% *}"[\ ,]* | *", ${lazy%% *}") ;;  # already there, with its version
      *) depends="${depends:+$depends, }$lazy" ;;
    esac
  done
  size=$(du -sk --apparent-size "$deb/usr" | cut -f1)
  sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" -e "s|@MAINTAINER@|$maintainer|g" \
    -e "s/@SIZE@/$size/g" -e "s/@DEPENDS@/$depends/g" packaging/debian/control.in >"$deb/DEBIAN/control"
  (cd "$deb" && find usr -type f | sort | xargs md5sum >DEBIAN/md5sums)
  chmod 0644 "$deb/DEBIAN/control" "$deb/DEBIAN/md5sums"
  find "$deb" -type d -exec chmod 0755 {} +
  find "$deb" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$deb" "$out/zindle_${version}_$arch.deb" >/dev/null
}
debian_package amd64 "$work/bin/zindle" "$work/bin/zindled"
debian_package arm64 "$work/bin/zindle-deb-arm64" "$work/bin/zindled-deb-arm64"

step "checksums and the release record"
(cd "$out" && find . -maxdepth 1 -type f \( -name 'zindle-*' -o -name 'zindle_*' \) -printf '%f\n' |
  sort | xargs -r sha256sum >SHA256SUMS)
python3 packaging/release_record.py "$version" "$out" >"$out/release.json"

step "Homebrew formula"
python3 packaging/homebrew/formula.py "$version" "$out" >"$out/zindle.rb"

step "done: $out"
(cd "$out" && ls -1)
