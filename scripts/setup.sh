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
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libboost-dev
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
# The release channels (scripts/release.sh, tests/release): Python's venv
# to build and install the wheel, pipx, lintian for the Debian package and
# ruby to check the Homebrew formula's syntax.
packages+=(
  python3 python3-venv pipx
  lintian ruby
)
# The portable linux-arm64 program (scripts/release.sh): Debian's cross
# compiler, the arm64 OpenSSL and utf8proc archives it links (multiarch
# :arm64 packages), and qemu-user-static for its smoke run (with the
# multiarch libc6:arm64 as the program's C library).
packages+=(
  g++-aarch64-linux-gnu gcc-aarch64-linux-gnu qemu-user-static
  libssl-dev:arm64 libutf8proc-dev:arm64 libc6:arm64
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
# The C libraries of the Windows build are compiled from Debian's source
# packages at this release's versions; they are fetched here, so that
# scripts/windows.sh builds them without the network.
scripts/windows-deps.sh fetch
echo "setup: all build and test dependencies are installed"
