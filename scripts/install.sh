#!/usr/bin/env bash
# Builds zindle in release mode, installs it (default prefix: ~/.local) and
# shows that it runs. Run ./scripts/setup.sh once before.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="${PREFIX:-$HOME/.local}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build/release -j"$(nproc 2>/dev/null || echo 2)"
cmake --install build/release >/dev/null
echo "installed $prefix/bin/zindle"
"$prefix/bin/zindle" --version
"$prefix/bin/zindle" --help
