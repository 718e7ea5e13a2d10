#!/usr/bin/env bash
# The linux-arm64 program's black-box smoke, run under qemu-user-static
# against the native zindled on 127.0.0.1: --version, sign-in with an API
# key, remember, recall, and mcp serve answering tools/list. Only this
# short list runs under emulation (each start of the program costs a
# second or two there); the full suites run on the native build.
#
#   tests/release/arm64_smoke.sh ZINDLE_ARM64 ZINDLED
#
# The program runs as `qemu-aarch64-static -L /` (ZINDLE_QEMU overrides
# the command): no binfmt registration is needed, which a container often
# cannot make. `-L /` takes Debian's multiarch libc6:arm64; the cross
# compiler's own copy in /usr/aarch64-linux-gnu (an older 2.36 build)
# hangs in pthread_create under qemu 7.2, so the bridge never answers. Every wait is bounded; zindled
# listens on a free port and is stopped at the end.
set -euo pipefail

if [ $# -ne 2 ] || [ ! -f "$1" ] || [ ! -x "$2" ]; then
  echo "usage: $0 ZINDLE_ARM64 ZINDLED" >&2
  exit 2
fi
program=$(realpath "$1") zindled=$(realpath "$2")
read -r -a qemu <<<"${ZINDLE_QEMU:-qemu-aarch64-static -L /}"
command -v "${qemu[0]}" >/dev/null ||
  { echo "arm64 smoke: ${qemu[0]} is missing (run scripts/setup.sh)" >&2; exit 1; }
readelf -h "$program" 2>/dev/null | grep -q 'Machine: *AArch64' ||
  { echo "arm64 smoke: $program is not an arm64 program" >&2; exit 1; }

work=$(mktemp -d)
zpid=""
cleanup() {
  if [ -n "$zpid" ]; then kill "$zpid" 2>/dev/null && wait "$zpid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "arm64 smoke: $*" >&2
  [ -f "$work/out" ] && sed 's/^/    /' "$work/out" >&2
  exit 1
}

# The local service on a free port, taking one API key.
key=zk_arm64_smoke_$RANDOM$RANDOM
mkdir -m 700 "$work/data" "$work/home"
"$zindled" --data "$work/data" --port 0 --api-key "$key" --no-idp --no-dashboard \
  --ready-file "$work/ready.json" >"$work/zindled.log" 2>&1 &
zpid=$!
for _ in $(seq 1 300); do
  [ -s "$work/ready.json" ] && break
  sleep 0.1
done
[ -s "$work/ready.json" ] || { cat "$work/zindled.log" >&2; fail "zindled did not start"; }
api=$(sed -n 's/.*"api":"\([^"]*\)".*/\1/p' "$work/ready.json")
[ -n "$api" ] || fail "no api address in zindled's ready file"

# z [ARGS...]: the arm64 program under qemu in a home of its own; output in
# $work/out, standard input from $work/in when it exists.
z() {
  local in=/dev/null
  [ -f "$work/in" ] && in=$work/in
  env -i PATH=/usr/bin:/bin HOME="$work/home" NO_COLOR=1 ZINDLE_HEADLESS=1 \
    ZINDLE_URL="$api" ZINDLE_API_KEY="$key" \
    timeout 120 "${qemu[@]}" "$program" "$@" <"$in" >"$work/out" 2>&1 ||
    fail "zindle $* failed"
}
expect() {  # expect TEXT: the last output holds TEXT
  grep -qF -- "$1" "$work/out" || fail "expected \"$1\" in the output"
}
step() { printf '  %-40s' "$*"; }
ok() { echo ok; }

step "--version"
z --version
expect "zindle, version "
ok

step "login --local (API key)"
z --env local login --local
[ -f "$work/home/.zindle/credentials-local" ] || fail "no credentials file was written"
ok

step "remember"
z --env local remember "arm64 builds cross-compile with g++-aarch64-linux-gnu" -n release
ok

step "recall"
z --env local recall "cross-compile arm64" --limit 5
expect "arm64 builds cross-compile with g++-aarch64-linux-gnu"
ok

step "mcp serve: tools/list"
cat >"$work/in" <<'JSON'
{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"arm64-smoke","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}
JSON
z --env local mcp serve
grep -q '"id":2' "$work/out" || fail "no answer to tools/list"
grep '"id":2' "$work/out" | grep -q '"name":"zindle_recall_memory"' ||
  fail "tools/list did not relay the service's tools"
grep '"id":2' "$work/out" | grep -q '"error"' && fail "tools/list was answered with an error"
rm -f "$work/in"
ok
echo "arm64 smoke: passed"
