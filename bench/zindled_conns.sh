#!/usr/bin/env bash
# Connections against the local service: new clients while 1,000 idle kept
# connections and 100 slow senders are open, 200 clients at once, the
# service's threads and memory, and the stop on SIGTERM (see
# bench/zindled_conns.cpp). Every wait is bounded.
#
# Usage: bench/zindled_conns.sh [ZINDLED] [IDLE SLOW NEW BURST]
#   ZINDLED defaults to the Release build's; pass another build's binary to
#   compare. BUILD=<dir> reuses a configured build tree (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build/bench}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_BENCH=ON \
    -DZINDLE_BUILD_TESTS=OFF >/dev/null
fi
cmake "$build" -DZINDLE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target zindled zindled_conns >/dev/null
zindled="${1:-$PWD/$build/src/zindled/zindled}"
shift || true
# The client side holds as many sockets as the service.
ulimit -n "$(ulimit -Hn)"
exec "$build/bench/zindled_conns" "$zindled" "$@"
