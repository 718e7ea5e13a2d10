#!/usr/bin/env bash
# Installs every build and test dependency of zindle from Debian's packages.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-format
  clang libclang-rt-14-dev
  lld
  libssl-dev ca-certificates
  libcurl4 libcurl4-openssl-dev
  nlohmann-json3-dev libtomlplusplus-dev
  libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libboost-dev
  hyperfine valgrind openssl time curl jq
  libsqlite3-dev chromium
  nodejs
)
# The Windows build (scripts/windows.sh): the mingw-w64 cross compiler with
# the posix thread model, Wine to run its tests, and dpkg-dev for
# `apt-get source` of the C libraries built for Windows from Debian's
# sources (scripts/windows-deps.sh).
packages+=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  wine64
  dpkg-dev
)
# A display for Wine's windows in the Windows black-box runs (the stand-in
# Claude Desktop that taskkill closes): Xvfb through xvfb-run, which needs
# xauth.
packages+=(xvfb xauth)
# The release channels (scripts/release.sh, tests/release): Python's venv
# to build and install the wheel, pipx, lintian for the Debian package and
# ruby to check the Homebrew formula's syntax.
packages+=(
  python3 python3-venv pipx
  lintian ruby
)
# The proofs in a minimal Debian system (tests/release/minroot.sh and
# dpkg_root.sh): debootstrap makes the root below.
packages+=(debootstrap)
# The portable linux-arm64 program (scripts/release.sh): Debian's cross
# compiler, the arm64 OpenSSL and utf8proc archives it links (multiarch
# :arm64 packages), and qemu-user-static for its smoke run (with the
# multiarch libc6:arm64 as the program's C library).
packages+=(
  g++-aarch64-linux-gnu gcc-aarch64-linux-gnu qemu-user-static
  libssl-dev:arm64 libutf8proc-dev:arm64 libc6:arm64
)
# The arm64 Debian package (scripts/release.sh --deb-arm64): zindle and
# zindled cross-built against Debian's own arm64 libraries, so the :arm64
# -dev packages of what zindled links (SQLite, cpp-httplib, with OpenSSL's
# above) and of the headers the lazily loading zindle compiles with
# (libcurl); Boost and nlohmann-json are the build machine's headers. They
# bring the :arm64 runtime libraries that dpkg-shlibdeps reads the
# package's Depends from.
packages+=(
  libsqlite3-dev:arm64 libcpp-httplib-dev:arm64 libcurl4-openssl-dev:arm64
)
# The npm packages of the tests are installed below, from their lock files.
# Some nodejs packages bundle npm and conflict with Debian's, so npm is
# added only when the command is missing.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  # The :arm64 packages need that architecture known to dpkg.
  dpkg --print-foreign-architectures | grep -qx arm64 || $SUDO dpkg --add-architecture arm64
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The tests' npm packages, at the versions pinned in each package-lock.json:
# the MCP SDK (tests/interop, and tests/e2e's mcp serve journey), the
# browser driver of tests/e2e/browser, and the real MCP hosts of
# tests/hosts-interop. The tests themselves never install anything or reach
# the network; a missing package fails them. A folder whose installed
# packages already match its lock file is left as it is.
cd "$(dirname "$0")/.."
installed() {  # whether $1's packages were installed from its current lock file
  [ -f "$1/node_modules/.package-lock.json" ] && [ "$1/node_modules/.package-lock.json" -nt "$1/package-lock.json" ]
}
for dir in tests/interop tests/e2e/browser; do
  if ! installed "$dir"; then
    echo "setup: installing the npm packages of $dir"
    (cd "$dir" && npm ci --no-audit --no-fund)
  fi
done
# verdaccio, the npm registry on 127.0.0.1 that tests/release publishes the
# npm packages to and installs them from.
if ! installed tests/release; then
  echo "setup: installing the npm packages of tests/release"
  (cd tests/release && npm ci --no-audit --no-fund)
fi
# Install scripts of the hosts are not run, save one: Claude Code's links
# its native program from the platform package that npm has just installed
# and checked against the lock file (it downloads nothing). `npm install`
# from the lock file rather than `npm ci`: some hosts name optional
# platform packages for other systems that the registry does not serve,
# which npm ci refuses as a lock file out of step and npm install skips;
# every package that is installed still comes at its locked version.
hosts=tests/hosts-interop
if ! installed "$hosts" || [ ! -x "$hosts/node_modules/.bin/claude" ] ||
  [ ! -x "$hosts/node_modules/.bin/codex" ] || [ ! -x "$hosts/node_modules/.bin/gemini" ] ||
  [ ! -x "$hosts/node_modules/@kilocode/cli-linux-x64/bin/kilo" ]; then
  echo "setup: installing the MCP hosts of $hosts"
  (cd "$hosts" && cp package-lock.json package-lock.json.setup &&
    npm install --no-audit --no-fund --ignore-scripts &&
    mv package-lock.json.setup package-lock.json &&
    node node_modules/@anthropic-ai/claude-code/install.cjs)
fi
# The minimal Debian roots of the release proofs, made once under
# build/roots/ from the archive this machine uses (Debian's only):
#   minbase/  `debootstrap --variant=minbase` of bookworm with ca-certificates
#             (which brings openssl and libssl3; apt brings libstdc++6) and
#             no libcurl: the system a portable program must run on;
#   debs/     the .deb files that the Debian package's dependencies add to
#             it (libcurl4, libsqlite3-0, zindled's libcpp-httplib0.11 and
#             theirs, with libssl3 and openssl), so that the tests install
#             them offline with dpkg -i.
# Each test copies minbase/ fresh and never changes it. A folder is made
# again only when its stamp (*.done, written last, naming what it holds) is
# missing or names something else. debootstrap and chroot need root: as
# another user this step is skipped with a notice, and the tests that need
# the roots fail saying so.
roots=build/roots
suite=bookworm
mirror=http://deb.debian.org/debian
root_include=ca-certificates
deb_packages="libcurl4 libsqlite3-0 libcpp-httplib0.11"
root_stamp="debootstrap --variant=minbase --include=$root_include $suite $mirror"
debs_stamp="$deb_packages libssl3 openssl"
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: not root, so build/roots (the minimal Debian roots of tests/release) is not made; run scripts/setup.sh as root" >&2
elif [ "$(cat "$roots/minbase.done" 2>/dev/null)" != "$root_stamp" ] ||
  [ "$(cat "$roots/debs.done" 2>/dev/null)" != "$debs_stamp" ]; then
  echo "setup: making the minimal Debian root in $roots (debootstrap, $suite)"
  mkdir -p "$roots"
  rm -rf "$roots/minbase.done" "$roots/debs.done" "$roots/minbase" "$roots/debs" "$roots/new"
  debootstrap --variant=minbase --include="$root_include" "$suite" "$roots/new" "$mirror" \
    >"$roots/debootstrap.log" 2>&1 ||
    { tail -20 "$roots/debootstrap.log" >&2; echo "setup: debootstrap failed (log: $roots/debootstrap.log)" >&2; exit 1; }
  if chroot "$roots/new" dpkg-query -W -f='${Package}\n' | grep -E '^libcurl'; then
    echo "setup: the minimal root holds libcurl" >&2
    exit 1
  fi
  # The dependencies' .deb files, resolved by the root's own apt against the
  # package list debootstrap fetched (what minbase lacks), and libssl3 and
  # openssl from debootstrap's own downloads.
  mkdir -p "$roots/debs"
  # shellcheck disable=SC2086
  chroot "$roots/new" apt-get -qq -y --no-install-recommends --download-only install $deb_packages
  cp "$roots/new"/var/cache/apt/archives/*.deb "$roots/debs/"
  find "$roots/debs" -name '*.deb' | while read -r deb; do
    name=$(dpkg-deb -f "$deb" Package)
    case " $deb_packages libssl3 openssl " in
      *" $name "*) ;;
      *) chroot "$roots/new" dpkg-query -W "$name" >/dev/null 2>&1 && rm "$deb" ;;
    esac
  done
  for p in $deb_packages libssl3 openssl; do
    ls "$roots/debs/${p}_"*.deb >/dev/null 2>&1 || { echo "setup: no .deb of $p in $roots/debs" >&2; exit 1; }
  done
  # What the tests never use: apt's downloads, package lists and caches.
  rm -rf "$roots/new"/var/cache/apt/archives/*.deb "$roots/new"/var/cache/apt/*.bin \
    "$roots/new"/var/lib/apt/lists/*_Packages
  mv "$roots/new" "$roots/minbase"
  printf '%s\n' "$root_stamp" >"$roots/minbase.done"
  printf '%s\n' "$debs_stamp" >"$roots/debs.done"
  echo "setup: $roots/minbase ($(du -sm "$roots/minbase" | cut -f1) MB) and $roots/debs ($(du -sm "$roots/debs" | cut -f1) MB) are ready"
fi
# The arm64 Debian package's proof (tests/release/dpkg_root.sh on the
# arm64 .deb) in the same root with arm64 added as a foreign architecture:
#   debs-arm64/  the .deb files that its dependencies add to minbase/ then
#                (libc6:arm64 and the rest, and any amd64 package whose
#                version a Multi-Arch: same arm64 one must match), resolved
#                by minbase's own apt in a scratch copy of it, so that the
#                test installs them offline with dpkg -i.
# Made again when minbase/ holds another libc6 (the arm64 one must be the
# same version) or the list changes.
deb_arm64_packages="libcurl4:arm64 libsqlite3-0:arm64 libcpp-httplib0.11:arm64 libssl3:arm64"
if [ "$(id -u)" -eq 0 ] && [ -f "$roots/minbase.done" ]; then
  debs_arm64_stamp="$deb_arm64_packages; libc6 $(chroot "$roots/minbase" dpkg-query -W -f='${Version}' libc6)"
  if [ "$(cat "$roots/debs-arm64.done" 2>/dev/null)" != "$debs_arm64_stamp" ]; then
    echo "setup: downloading the arm64 dependencies of the Debian package into $roots/debs-arm64"
    rm -rf "$roots/debs-arm64" "$roots/debs-arm64.done" "$roots/arm64-scratch"
    cp -a "$roots/minbase" "$roots/arm64-scratch"
    chroot "$roots/arm64-scratch" dpkg --add-architecture arm64
    chroot "$roots/arm64-scratch" apt-get -qq update
    # shellcheck disable=SC2086
    chroot "$roots/arm64-scratch" apt-get -qq -y --no-install-recommends --download-only \
      install $deb_arm64_packages
    mkdir -p "$roots/debs-arm64"
    cp "$roots/arm64-scratch"/var/cache/apt/archives/*.deb "$roots/debs-arm64/"
    rm -rf "$roots/arm64-scratch"
    for p in $deb_arm64_packages libc6:arm64; do
      ls "$roots/debs-arm64/${p%:arm64}_"*_arm64.deb >/dev/null 2>&1 ||
        { echo "setup: no .deb of $p in $roots/debs-arm64" >&2; exit 1; }
    done
    printf '%s\n' "$debs_arm64_stamp" >"$roots/debs-arm64.done"
    echo "setup: $roots/debs-arm64 ($(du -sm "$roots/debs-arm64" | cut -f1) MB) is ready"
  fi
fi
# The oldest Debian the portable Linux programs run on: bullseye (glibc
# 2.31, the Ubuntu 20.04 era).
#   glibc-2.31-amd64/, glibc-2.31-arm64/
#             bullseye's libc6, libc6-dev, libcrypt1, libcrypt-dev and
#             linux-libc-dev of each architecture, unpacked (dpkg-deb -x,
#             links made relative): the C library the portable programs are
#             built against (cmake/glibc-sysroot.cmake). Fetched by apt with
#             a package list of its own in a scratch folder (this machine's
#             apt sources are left alone), about 15 MB;
#   bullseye/ `debootstrap --variant=minbase` of bullseye with
#             ca-certificates: tests/release/minroot.sh runs the linux-amd64
#             program there too (as root only, like minbase/).
old_suite=bullseye
sysroot_debs="libc6 libc6-dev libcrypt1 libcrypt-dev linux-libc-dev"
for arch in amd64 arm64; do
  sysroot=$roots/glibc-2.31-$arch
  stamp="$old_suite $arch: $sysroot_debs"
  [ "$(cat "$sysroot.done" 2>/dev/null)" = "$stamp" ] && continue
  echo "setup: unpacking $old_suite's C library for $arch into $sysroot"
  rm -rf "$sysroot" "$sysroot.done" "$roots/apt-$old_suite"
  scratch=$roots/apt-$old_suite
  mkdir -p "$scratch/lists/partial" "$scratch/cache/archives/partial" "$scratch/debs" "$sysroot"
  echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $old_suite main" \
    >"$scratch/sources.list"
  apt_scratch=(-o Dir::Etc::sourcelist="$PWD/$scratch/sources.list" -o Dir::Etc::sourceparts=-
    -o Dir::State::lists="$PWD/$scratch/lists" -o Dir::Cache="$PWD/$scratch/cache"
    -o Dir::State::status=/dev/null -o APT::Architecture="$arch" -o APT::Architectures::="$arch"
    -o Acquire::Languages=none -o APT::Sandbox::User=root)
  apt-get "${apt_scratch[@]}" update -qq
  # shellcheck disable=SC2086
  (cd "$scratch/debs" && apt-get "${apt_scratch[@]}" download -qq $sysroot_debs)
  for deb in "$scratch/debs"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  # Absolute links (libm.so -> /lib/...) would name this machine's files.
  find "$sysroot" -type l -lname '/*' | while read -r link; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$(readlink "$link")")" "$link"
  done
  rm -rf "$scratch"
  printf '%s\n' "$stamp" >"$sysroot.done"
  echo "setup: $sysroot ($(du -sm "$sysroot" | cut -f1) MB) is ready"
done
old_stamp="debootstrap --variant=minbase --include=$root_include $old_suite $mirror"
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: not root, so build/roots/$old_suite is not made; run scripts/setup.sh as root" >&2
elif [ "$(cat "$roots/$old_suite.done" 2>/dev/null)" != "$old_stamp" ]; then
  echo "setup: making the minimal Debian root in $roots/$old_suite (debootstrap)"
  rm -rf "${roots:?}/$old_suite" "$roots/$old_suite.done" "$roots/$old_suite.new"
  debootstrap --variant=minbase --include="$root_include" "$old_suite" "$roots/$old_suite.new" "$mirror" \
    >"$roots/debootstrap-$old_suite.log" 2>&1 ||
    { tail -20 "$roots/debootstrap-$old_suite.log" >&2; echo "setup: debootstrap failed (log: $roots/debootstrap-$old_suite.log)" >&2; exit 1; }
  rm -rf "$roots/$old_suite.new"/var/cache/apt/archives/*.deb "$roots/$old_suite.new"/var/cache/apt/*.bin \
    "$roots/$old_suite.new"/var/lib/apt/lists/*_Packages
  mv "$roots/$old_suite.new" "$roots/$old_suite"
  printf '%s\n' "$old_stamp" >"$roots/$old_suite.done"
  echo "setup: $roots/$old_suite ($(du -sm "$roots/$old_suite" | cut -f1) MB) is ready"
fi
# The C libraries of the Windows build are compiled from Debian's source
# packages at this release's versions; they are fetched here, so that
# scripts/windows.sh builds them without the network.
scripts/windows-deps.sh fetch
echo "setup: all build and test dependencies are installed"
