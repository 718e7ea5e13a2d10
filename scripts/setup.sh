#!/usr/bin/env bash
# Installs every build and test dependency of zindle from Debian's packages.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-format
  clang libclang-rt-14-dev
  libssl-dev ca-certificates
  libcurl4 libcurl4-openssl-dev
  nlohmann-json3-dev libtomlplusplus-dev
  libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  hyperfine openssl time curl jq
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
# The interoperability test (tests/interop) installs the MCP SDK with npm.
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
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "setup: all build and test dependencies are installed"
