#!/usr/bin/env bash
# End-to-end measurements of the built zindle against a stand-in service on
# 127.0.0.1 (bench/export_standin.cpp):
#
# 1. `zindle export` of a large body (1 GiB by default), to a file with -o and
#    to stdout, side by side with `curl -o` of the same URL: wall time,
#    throughput and peak RSS. A second, smaller export shows that the peak
#    memory does not depend on the size.
# 2. `zindle recall x --json` of a 100 MB answer: the whole answer read,
#    re-indented and printed; wall time, throughput and peak RSS against the
#    body's size, with a tiny answer as the process's baseline.
# 3. The re-indenting alone (rawjson_bench, BM_Indent).
#
# Usage: bench/export_bench.sh [EXPORT_MIB] [SEARCH_MB]   (defaults 1024, 100)
# Needs GNU time (/usr/bin/time, Debian package "time") and curl. Builds a
# Release tree in build/bench first.
set -euo pipefail
cd "$(dirname "$0")/.."

export_mib="${1:-1024}"
search_mb="${2:-100}"
small_mib=64

for tool in /usr/bin/time curl; do
  command -v "$tool" >/dev/null || { echo "export_bench: $tool is missing" >&2; exit 1; }
done

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_BENCH=ON \
  -DZINDLE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target zindle export_standin rawjson_bench >/dev/null
zindle="$PWD/$build/src/zindle"
standin="$PWD/$build/bench/export_standin"

work="$(mktemp -d)"
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a stand-in serving EXPORT_BYTES and SEARCH_BYTES; sets $url.
start_standin() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -f "$work/port"
  "$standin" "$1" "$2" >"$work/port" &
  standin_pid=$!
  for _ in $(seq 1 300); do
    grep -q '^port ' "$work/port" 2>/dev/null && break
    sleep 0.1
  done
  url="http://127.0.0.1:$(awk '/^port /{print $2}' "$work/port")"
  # A local sign-in pointing at the stand-in: never refreshed.
  mkdir -p -m 0700 "$work/home/.zindle"
  printf '{\n  "access_token": "bench",\n  "active_org_id": "",\n  "client_id": "local",\n  "email": "",\n  "env": "prod",\n  "expires_at": 4102444800,\n  "issuer": "local",\n  "org_id": "",\n  "refresh_token": "",\n  "version": 2,\n  "zindle_url": "%s"\n}' \
    "$url" >"$work/home/.zindle/credentials-prod"
  chmod 0600 "$work/home/.zindle/credentials-prod"
}

# Runs a command under GNU time; sets $secs and $rss_kib.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@"
  read -r secs rss_kib <"$work/time"
}

zindle_env=(env -u ZINDLE_ENV -u ZINDLE_URL -u ZINDLE_OUTPUT -u ZINDLE_ENVIRONMENTS_FILE
  HOME="$work/home")

row() {  # label bytes
  awk -v l="$1" -v b="$2" -v s="$secs" -v k="$rss_kib" 'BEGIN {
    mbs = (s > 0) ? b / 1048576 / s : 0
    printf "  %-34s %8.2f s  %8.0f MiB/s  %7.1f MiB peak RSS\n", l, s, mbs, k / 1024 }'
}

echo "== export of ${export_mib} MiB from a stand-in on 127.0.0.1"
bytes=$((export_mib << 20))
start_standin "$bytes" 0
measure "${zindle_env[@]}" "$zindle" export -o "$work/zindle.json" -q
[ "$(stat -c %s "$work/zindle.json")" -eq "$bytes" ] || { echo "short export" >&2; exit 1; }
row "zindle export -o FILE" "$bytes"
rm -f "$work/zindle.json"
measure sh -c '"$@" > "$0"' "$work/stdout.json" "${zindle_env[@]}" "$zindle" export
row "zindle export > FILE" "$bytes"
rm -f "$work/stdout.json"
measure curl -sS -o "$work/curl.json" "$url/api/v1/memories/export"
[ "$(stat -c %s "$work/curl.json")" -eq "$bytes" ] || { echo "short curl download" >&2; exit 1; }
row "curl -o FILE" "$bytes"
rm -f "$work/curl.json"

small=$((small_mib << 20))
start_standin "$small" 0
measure "${zindle_env[@]}" "$zindle" export -o "$work/small.json" -q
row "zindle export -o FILE (${small_mib} MiB)" "$small"
rm -f "$work/small.json"

echo
echo "== recall --json of a ${search_mb} MB answer (read, re-indented, printed)"
search_bytes=$((search_mb * 1000 * 1000))
start_standin 0 1000
measure "${zindle_env[@]}" "$zindle" recall x --json >/dev/null
base_kib=$rss_kib
row "zindle recall x --json (1 kB)" 1000
start_standin 0 "$search_bytes"
curl -sS -X POST -o "$work/answer.json" "$url/api/v1/memories/search"
body=$(stat -c %s "$work/answer.json")
measure "${zindle_env[@]}" "$zindle" recall x --json >"$work/indented.json"
row "zindle recall x --json" "$body"
out=$(stat -c %s "$work/indented.json")
awk -v b="$body" -v o="$out" -v k="$rss_kib" -v base="$base_kib" -v s="$secs" 'BEGIN {
  printf "  body %.1f MB, printed %.1f MB, %.0f MB/s of body; peak RSS %.2fx the body (%.2fx above the %.1f MiB baseline)\n",
    b / 1e6, o / 1e6, b / 1e6 / s, k * 1024 / b, (k - base) * 1024 / b, base / 1024 }'

echo
echo "== re-indenting alone (rawjson_bench)"
"$build/bench/rawjson_bench" --benchmark_filter=BM_Indent 2>/dev/null | grep -E '^BM_'
