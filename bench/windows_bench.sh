#!/usr/bin/env bash
# zindle.exe under Wine beside the Linux zindle, side by side:
#   1. `--version` against a C no-op .exe (start-up cost of the program
#      itself over Wine's own), with hyperfine;
#   2. `mcp serve`: spawn → initialize answered (the process is started,
#      answers one initialize through the native zindled and ends at the end
#      of its input), with hyperfine;
#   3. the bridge's resident memory once idle after initialize.
#
#   bench/windows_bench.sh [ZINDLE_EXE] [ZINDLE] [ZINDLED]
#   (defaults: build/win/src/zindle.exe, build/dev/src/zindle,
#    build/dev/src/zindled/zindled)
#
# Needs hyperfine (Debian's package) and the prefix scripts/windows.sh made.
set -euo pipefail
cd "$(dirname "$0")/.."

exe=$(realpath "${1:-build/win/src/zindle.exe}")
native=$(realpath "${2:-build/dev/src/zindle}")
zindled=$(realpath "${3:-build/dev/src/zindled/zindled}")
wine=/usr/lib/wine/wine64
export WINEPREFIX="$PWD/build/win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
command -v hyperfine >/dev/null || { echo "hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }

work=$(mktemp -d)
zpid=""
spid=""
cleanup() {
  [ -n "$spid" ] && kill "$spid" 2>/dev/null
  [ -n "$zpid" ] && kill "$zpid" 2>/dev/null
  "${wine%/*}/wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A wineserver that stays up, as on a desktop where Wine is already running.
"${wine%/*}/wineserver" -p
printf 'int main(void) { return 0; }\n' >"$work/noop.c"
x86_64-w64-mingw32-gcc -O2 -static -o "$work/noop.exe" "$work/noop.c"

echo "== --version beside a C no-op .exe under Wine (load: $(cut -d' ' -f1-3 /proc/loadavg))"
hyperfine -N --warmup 3 --runs 20 "$wine $work/noop.exe" "$wine $exe --version" \
  "$native --version"

key=bench-key-0123456789abcdef
mkdir -m 700 "$work/data"
"$zindled" --data "$work/data" --port 0 --no-idp --no-dashboard --api-key "$key" \
  --ready-file "$work/ready.json" >"$work/zindled.log" 2>&1 &
zpid=$!
for _ in $(seq 1 300); do
  [ -s "$work/ready.json" ] && break
  sleep 0.1
done
export ZINDLE_URL
ZINDLE_URL=$(sed -n 's/.*"api":"\([^"]*\)".*/\1/p' "$work/ready.json")
export ZINDLE_API_KEY=$key HOME="$work/home"
mkdir -p "$HOME"
"$native" --env local login --local >/dev/null
"$wine" "$exe" --env local login --local >/dev/null 2>&1

init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
printf '%s\n' "$init" >"$work/init.jsonl"
echo
echo "== mcp serve: spawn → initialize answered → end of input"
hyperfine --warmup 2 --runs 10 \
  "$wine $exe --env local mcp serve <$work/init.jsonl" \
  "$native --env local mcp serve <$work/init.jsonl"

rss() {  # rss PID: resident KiB of the process
  sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status" 2>/dev/null || true
}
idle() {  # idle COMMAND...: RSS of the bridge 3 s after initialize
  { printf '%s\n' "$init"; sleep 5; } | "$@" >"$work/out" 2>/dev/null &
  local bridge=$!
  sleep 3
  echo "$(rss "$bridge") KiB"
  wait "$bridge" || true
  grep -q '"result"' "$work/out" || echo "  (initialize was not answered)"
}
echo
echo "== idle memory of mcp serve after initialize (VmRSS)"
printf '  Windows (zindle.exe under Wine): '
idle "$wine" "$exe" --env local mcp serve
printf '  Linux (zindle):                  '
idle "$native" --env local mcp serve
