#!/usr/bin/env bash
# How far a full-text recall through the API stands above the bare ranking
# query on the same SQLite file, in one run on one store:
#   - fills a fresh store to SIZE memories (default 100,000) with 8 clients
#     through the API (printing remember memories/s);
#   - then ROUNDS times (default 3): COUNT fts searches through the HTTP API,
#     and the same COUNT queries run straight on the file as
#     `bm25 … ORDER BY bm25 LIMIT 20` (zindled_load floor);
#   - prints p50/p99 of each and the ratio API/floor per round.
# Ratios are compared within one round: the machine is shared, absolute
# figures move with its load.
#
# Usage: bench/zindled_floor.sh [SIZE] [COUNT] [ROUNDS]
# BUILD=<dir> reuses a configured build tree (default build/bench, Release).
# STORE=<dir> keeps a copy of the filled store there and, when it already
#   holds one, starts from that copy instead of filling (saves the fill).
# BASE=<zindled> also runs each round's API searches on that binary, on a
#   copy of the same store, so two builds are compared within one run.
set -euo pipefail
cd "$(dirname "$0")/.."
size="${1:-100000}"
count="${2:-500}"
rounds="${3:-3}"

build="${BUILD:-build/bench}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_BENCH=ON \
    -DZINDLE_BUILD_TESTS=OFF >/dev/null
fi
cmake "$build" -DZINDLE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target zindled zindled_load >/dev/null
zindled="$PWD/$build/src/zindled/zindled"
load="$PWD/$build/bench/zindled_load"
key="zk_bench-key-0123456789abcdef"

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "zindled_floor: $*" >&2; exit 1; }
ready_port() { sed -n 's/.*"api":"http:\/\/127.0.0.1:\([0-9]*\)".*/\1/p' "$1" 2>/dev/null || true; }

data="$work/data"
start() {  # start BINARY DATADIR: starts zindled there and sets pid and port
  rm -f "$work/ready.json"
  "$1" --data "$2" --port 0 --no-idp --no-dashboard --api-key "$key" \
    --ready-file "$work/ready.json" >"$work/zindled.log" 2>&1 &
  pid=$!
  port=""
  for _ in $(seq 1 1000); do
    port="$(ready_port "$work/ready.json")"
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || { pid=""; fail "zindled ended before it was ready: $(cat "$work/zindled.log")"; }
    sleep 0.01
  done
  [ -n "$port" ] || fail "zindled was not ready within 10 s"
}
stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

echo "== $size memories (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
if [ -n "${STORE:-}" ] && [ -f "$STORE/zindled.db" ]; then
  echo "store copied from $STORE"
  cp -r "$STORE" "$data"
else
  start "$zindled" "$data"
  "$load" seed "$port" "$key" "$size" 8
  stop
  if [ -n "${STORE:-}" ]; then mkdir -p "$STORE" && cp -r "$data/." "$STORE/"; fi
fi
if [ -n "${BASE:-}" ]; then cp -r "$data" "$work/base"; fi
p50() { sed -n 's/.* p50 \([0-9.]*\) ms .*/\1/p'; }
ratio() { awk -v a="$1" -v f="$2" 'BEGIN {printf "%.2f", a / f}'; }
for r in $(seq 1 "$rounds"); do
  if [ -n "${BASE:-}" ]; then
    start "$BASE" "$work/base"
    sleep 3  # past the start's background index load and file check
    base="$("$load" recall "$port" "$key" fts "$count")"
    stop
  fi
  start "$zindled" "$data"
  sleep 3
  api="$("$load" recall "$port" "$key" fts "$count")"
  stop
  floor="$("$load" floor "$data/zindled.db" "$count")"
  echo "round $r: api   $api"
  [ -z "${BASE:-}" ] || echo "round $r: base  $base"
  echo "round $r: floor $floor"
  a=$(echo "$api" | p50); f=$(echo "$floor" | p50)
  echo "round $r: fts p50 ratio api/floor $(ratio "$a" "$f")"
  [ -z "${BASE:-}" ] || echo "round $r: fts p50 ratio base/floor $(ratio "$(echo "$base" | p50)" "$f") (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
done
echo "(load average: $(cut -d' ' -f1-3 /proc/loadavg))"
