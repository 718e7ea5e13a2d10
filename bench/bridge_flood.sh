#!/usr/bin/env bash
# Floods `zindle mcp serve` with tools/call requests against a slow service
# (bench/bridge_flood.cpp): 10,000 and 50,000 calls, each answered 200 ms
# after it reaches the service, with the descriptor limit this shell has
# and with `ulimit -n 1024`. Prints, per run, the calls answered and
# failed (and how many failures blamed the URL), the bridge's peak
# threads, descriptors and resident memory, and the time taken.
#
# Usage: bench/bridge_flood.sh [path-to-zindle]
# Without a path, builds a Release tree in build/bench first. Each run is
# bounded (15 minutes at most).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_BENCH=ON \
  -DZINDLE_BUILD_TESTS=OFF >/dev/null
if [ $# -ge 1 ]; then
  zindle=$(realpath "$1")
  cmake --build "$build" -j2 --target bridge_flood >/dev/null
else
  cmake --build "$build" -j2 --target zindle bridge_flood >/dev/null
  zindle="$PWD/$build/src/zindle"
fi
for calls in 10000 50000; do
  "$build/bench/bridge_flood" "$zindle" "$calls" --delay 200
  "$build/bench/bridge_flood" "$zindle" "$calls" --delay 200 --nofile 1024
done
