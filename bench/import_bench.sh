#!/usr/bin/env bash
# Measures `zindle import` against the local service, each run into a fresh
# data folder:
#   - what the service accepts from its own load tool (zindled_load seed,
#     8 clients), the figure to compare with;
#   - `zindle import --concurrency 8` of COUNT small memories (100,000 by
#     default): memories/s and the client's peak RSS (GNU time);
#   - `zindle import` of a large file (LARGE_MIB, 1024 by default) of memories
#     of 64 KiB each: MiB/s and the client's peak RSS, after the same file
#     with --dry-run (reading and checking only, no service);
#   - DRY_MIB (0 by default) adds a --dry-run of a file of that size alone.
#
# Usage: bench/import_bench.sh [COUNT]
# ROUNDS=<n> repeats the load tool / import pair n times, side by side;
# LARGE_MIB=<n> sets the large file's size (0 skips it); BUILD=<dir> reuses a
# configured build tree (default build/bench, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-100000}"
large_mib="${LARGE_MIB:-1024}"
dry_mib="${DRY_MIB:-0}"
rounds="${ROUNDS:-1}"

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

start() {  # start DATA_DIR: runs zindled on a free port, sets $pid and $port
  rm -f "$work/ready.json"
  "$zindled" --data "$1" --port 0 --no-idp --no-dashboard --api-key "$key" \
    --ready-file "$work/ready.json" >"$work/zindled.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 500); do [ -s "$work/ready.json" ] && break; sleep 0.01; done
  port="$(sed -n 's/.*"api":"http:\/\/127.0.0.1:\([0-9]*\)".*/\1/p' "$work/ready.json")"
  export HOME="$work/home-$port"
  mkdir -p "$HOME"
  ZINDLE_URL="http://127.0.0.1:$port" ZINDLE_API_KEY="$key" "$zindle" --env local login --local >/dev/null
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }

# export FILE COUNT CONTENT_BYTES: an export as `zindle export` writes one,
# with distinct contents of about CONTENT_BYTES each.
make_export() {
  python3 - "$1" "$2" "$3" <<'EOF'
import json, sys
path, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
words = ["deploy", "search", "build", "cell", "vault", "index", "memory", "agent", "token", "host"]
with open(path, "w") as f:
    f.write("[")
    for i in range(n):
        head = "memory %d: " % i
        body = " ".join(words[(i * 7 + k) % 10] for k in range(max(1, (size - len(head)) // 7)))
        m = {"memory_id": "m-%d" % i, "namespace": "bulk/%d" % (i % 7), "content_type": "text",
             "content": (head + body)[:size], "metadata": {"tags": ["t%d" % (i % 3)]},
             "tags": ["t%d" % (i % 3)], "visibility": "user-private", "team_id": None,
             "session_id": None, "created_at": "2025-02-01T10:00:00.000000Z",
             "occurred_at": None, "expires_at": None, "version": 1,
             "compression_tier": "none", "source_type": "cli"}
        f.write(("," if i else "") + json.dumps(m, separators=(",", ":")))
    f.write("]")
EOF
}

# import FILE [OPTIONS...]: prints seconds and peak RSS (KiB) of the client.
run_import() {
  local file="$1"; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$zindle" --env local --output json import "$file" "$@" \
    >"$work/summary.json"
  cat "$work/time"
}

echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$dry_mib" -gt 0 ]; then
  echo "== zindle import --dry-run of a ${dry_mib} MiB file"
  make_export "$work/dry.json" $(( dry_mib * 16 )) 65536
  bytes=$(stat -c %s "$work/dry.json")
  read -r secs rss < <(run_import "$work/dry.json" --dry-run)
  awk -v s="$secs" -v r="$rss" -v b="$bytes" \
    'BEGIN { printf "dry run: %.1f MiB in %.1f s (%.0f MiB/s); client peak RSS %.1f MiB\n", b / 1048576, s, b / 1048576 / s, r / 1024 }'
  rm -f "$work/dry.json"
fi
# The two rates are compared round by round (ROUNDS, 1 by default): on a
# machine whose load changes, only figures taken side by side compare.
make_export "$work/small.json" "$count" 200
for round in $(seq 1 "$rounds"); do
  echo "== round $round: the service's own load tool, $count memories, 8 clients"
  start "$work/data-seed-$round"
  "$load" seed "$port" "$key" "$count" 8
  stop

  echo "== round $round: zindle import of $count memories, --concurrency 8"
  start "$work/data-small-$round"
  read -r secs rss < <(run_import "$work/small.json" --concurrency 8)
  stored=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["stored"])' "$work/summary.json")
  awk -v n="$stored" -v s="$secs" -v r="$rss" -v b="$(stat -c %s "$work/small.json")" \
    'BEGIN { printf "%d stored in %.1f s: %.0f memories/s; file %.1f MiB; client peak RSS %.1f MiB\n", n, s, n / s, b / 1048576, r / 1024 }'
  stop
  rm -rf "$work/data-seed-$round" "$work/data-small-$round"
done

if [ "$large_mib" -gt 0 ]; then
  n=$(( large_mib * 16 ))  # 64 KiB each
  echo "== zindle import of a ${large_mib} MiB file ($n memories of 64 KiB), --concurrency 8"
  make_export "$work/large.json" "$n" 65536
  bytes=$(stat -c %s "$work/large.json")
  read -r secs rss < <(run_import "$work/large.json" --dry-run)
  awk -v s="$secs" -v r="$rss" -v b="$bytes" \
    'BEGIN { printf "dry run: %.1f MiB in %.1f s (%.0f MiB/s); client peak RSS %.1f MiB\n", b / 1048576, s, b / 1048576 / s, r / 1024 }'
  start "$work/data-large"
  read -r secs rss < <(run_import "$work/large.json" --concurrency 8)
  awk -v s="$secs" -v r="$rss" -v b="$bytes" -v n="$n" \
    'BEGIN { printf "import: %.1f MiB in %.1f s (%.1f MiB/s, %.0f memories/s); client peak RSS %.1f MiB\n", b / 1048576, s, b / 1048576 / s, n / s, r / 1024 }'
  stop
fi
