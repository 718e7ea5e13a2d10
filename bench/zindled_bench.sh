#!/usr/bin/env bash
# Measures the local service at two sizes (10,000 and 100,000 memories by
# default), each in a fresh data folder:
#   - remember over HTTP with 8 concurrent clients (memories/s), which is
#     also how the store is filled;
#   - recall latency through the HTTP API, fts and hybrid (p50, p99, max);
#   - the time from starting zindled on the filled store to its first answer;
#   - `zindle export` of everything: the client's peak RSS (GNU time) and the
#     service's resident memory before and during the export.
#
# Usage: bench/zindled_bench.sh [SIZES...]    (default: 10000 100000)
# BUILD=<dir> reuses a configured build tree (default build/bench, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)

build="${BUILD:-build/bench}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_BENCH=ON \
    -DZINDLE_BUILD_TESTS=OFF >/dev/null
fi
cmake "$build" -DZINDLE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target zindle zindled zindled_load >/dev/null
zindle="$PWD/$build/src/zindle"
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

fail() { echo "zindled_bench: $*" >&2; exit 1; }

# The API port in zindled's ready file; empty while there is none.
ready_port() { sed -n 's/.*"api":"http:\/\/127.0.0.1:\([0-9]*\)".*/\1/p' "$1" 2>/dev/null || true; }

start() {  # start DATA_DIR: runs zindled on a port of its choosing, sets $pid and $port
  rm -f "$work/ready.json"
  "$zindled" --data "$1" --port 0 --no-idp --no-dashboard --api-key "$key" \
    --ready-file "$work/ready.json" >"$work/zindled.log" 2>&1 &
  pid=$!
  port=""
  for _ in $(seq 1 1000); do
    port="$(ready_port "$work/ready.json")"
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || { pid=""; fail "zindled ended before it was ready: $(cat "$work/zindled.log")"; }
    sleep 0.01
  done
  [ -n "$port" ] || fail "zindled was not ready within 10 s: $(cat "$work/zindled.log")"
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

for n in "${sizes[@]}"; do
  echo "== $n memories (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
  data="$work/data-$n"
  start "$data"
  "$load" seed "$port" "$key" "$n" 8
  # The vector index is built on first use; one dense search waits for it.
  "$load" recall "$port" "$key" hybrid 1 >/dev/null
  "$load" recall "$port" "$key" fts 500
  "$load" recall "$port" "$key" hybrid 500
  "$load" recall "$port" "$key" dense 200
  stop

  # Start to first answer on the filled store (the index loads behind it);
  # the service picks its own free port and names it in its ready file.
  rm -f "$work/ready.json"
  line="$("$load" first "$work/ready.json" "$zindled" --data "$data" --port 0 --no-idp \
    --no-dashboard --ready-file "$work/ready.json")" || fail "zindled did not start on the filled store"
  echo "${line% (pid*}"
  pid="$(echo "$line" | sed -n 's/.*(pid \([0-9]*\),.*/\1/p')"
  port="$(ready_port "$work/ready.json")"

  # Export everything through the client; sample the service's RSS.
  export HOME="$work/home-$n"
  mkdir -p "$HOME"
  ZINDLE_URL="http://127.0.0.1:$port" ZINDLE_API_KEY="$key" "$zindle" --env local login --local >/dev/null
  "$load" recall "$port" "$key" hybrid 1 >/dev/null  # the index is loaded: steady state
  before=$(rss_kb "$pid")
  echo "$before" >"$work/rss"
  ( while kill -0 "$pid" 2>/dev/null; do rss_kb "$pid" >>"$work/rss" || true; sleep 0.01; done ) &
  sampler=$!
  /usr/bin/time -f "%M" -o "$work/client-rss" "$zindle" --env local export -o "$work/export.json" >/dev/null
  kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true
  rss_kb "$pid" >>"$work/rss"
  peak=$(grep -E '^[0-9]+$' "$work/rss" | sort -n | tail -1)
  size=$(stat -c %s "$work/export.json")
  count=$(jq length "$work/export.json")
  [ "$count" = "$n" ] || fail "the export holds $count memories, not $n"
  echo "export: $count memories, $(( size / 1024 / 1024 )) MiB; client peak RSS $(cat "$work/client-rss") KiB;" \
    "service RSS $before KiB before, $peak KiB peak during the export"
  stop
  rm -rf "$data" "$work/export.json"
done
