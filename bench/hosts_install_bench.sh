#!/usr/bin/env bash
# `zindle mcp install --host claude-code` on a large ~/.claude.json (Claude
# Code keeps per-project history in it; tens of MB on busy machines), beside
# jq making the same change to the same file: wall time (hyperfine) and
# peak RSS (GNU time), with the RSS against the file's size.
#
# Usage: bench/hosts_install_bench.sh [SIZE_MB]   (default 20)
# Needs hyperfine, GNU time (/usr/bin/time), jq and node (scripts/setup.sh
# installs them). Builds a Release tree in build/bench first, unless
# ZINDLE_BIN names a built zindle.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb="${1:-20}"
for tool in hyperfine /usr/bin/time jq node awk; do
  command -v "$tool" >/dev/null || { echo "hosts_install_bench: $tool is missing" >&2; exit 1; }
done

if [ -n "${ZINDLE_BIN:-}" ]; then
  zindle="$ZINDLE_BIN"
else
  build=build/bench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target zindle >/dev/null
  zindle="$PWD/$build/src/zindle"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$home/.claude"
node bench/claude_json_gen.mjs "$work/claude.json" "$size_mb"
bytes=$(stat -c %s "$work/claude.json")
printf 'input: %s bytes (%s projects)\n\n' "$bytes" \
  "$(jq '.projects | length' "$work/claude.json")"

# Each run starts from the generated file, as a host left it.
reset="cp $work/claude.json $home/.claude.json"
cat >"$work/jq.sh" <<JQ
jq --indent 2 '.mcpServers.zindle = {"command":"zindle","args":["--env","prod","mcp","serve"],"env":{}}' \
  "$home/.claude.json" >"$home/.claude.json.tmp" && mv "$home/.claude.json.tmp" "$home/.claude.json"
JQ

hyperfine -N --warmup 3 --runs 20 --prepare "$reset" \
  -n "zindle mcp install --host claude-code" \
  "env HOME=$home $zindle mcp install --host claude-code" \
  -n "jq (same change)" "sh $work/jq.sh"

rss() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
$reset
z_kb=$(rss env HOME="$home" "$zindle" mcp install --host claude-code)
$reset
j_kb=$(rss sh "$work/jq.sh")
echo
awk -v z="$z_kb" -v j="$j_kb" -v b="$bytes" 'BEGIN {
  printf "peak RSS  zindle: %d KiB (%.2fx the file)   jq: %d KiB (%.2fx the file)\n",
    z, z * 1024 / b, j, j * 1024 / b }'
