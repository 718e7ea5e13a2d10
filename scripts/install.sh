#!/usr/bin/env bash
# Builds zindle and the local service zindled in release mode, installs both
# (default prefix: ~/.local), then walks a real session against zindled on
# the local defaults (scripts/demo.sh starts it when it is not running).
# Run ./scripts/setup.sh once before. ZINDLE_NO_DEMO=1 skips the session.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="${PREFIX:-$HOME/.local}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build/release -j"$(nproc 2>/dev/null || echo 2)"
cmake --install build/release >/dev/null
echo "installed $prefix/bin/zindle and $prefix/bin/zindled"
"$prefix/bin/zindle" --version
"$prefix/bin/zindled" --version
if [ "${ZINDLE_NO_DEMO:-}" != "1" ]; then
  scripts/demo.sh "$prefix/bin"
fi
