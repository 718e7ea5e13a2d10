#!/usr/bin/env bash
# What starting the bridge through npm costs a host: spawn → answer to
# `initialize` for the bare program, for `npx -y zindle` (warm cache) and for
# the JavaScript launcher that stands in when install scripts are off.
# Publishes DIST/npm (scripts/release.sh) to a verdaccio of tests/release on
# 127.0.0.1 with a temporary storage and a clean HOME, installs from there.
#
# Usage: bench/npm_launch.sh [DIST] [RUNS]   (dist and 20 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD/bench
dist=$(cd "${1:-dist}" && pwd)
runs=${2:-20}
verdaccio=tests/release/node_modules/.bin/verdaccio
[ -x "$verdaccio" ] || { echo "verdaccio is missing (run scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
cat >"$work/config.yaml" <<YAML
storage: $work/storage
auth:
  htpasswd:
    file: $work/htpasswd
uplinks: {}
packages:
  '**':
    access: \$all
    publish: \$authenticated
log: { type: stdout, format: pretty, level: error }
YAML
HOME=$work "$verdaccio" --config "$work/config.yaml" --listen "127.0.0.1:$port" >"$work/verdaccio.log" 2>&1 &
pid=$!
for _ in $(seq 150); do curl -fsS "http://127.0.0.1:$port/-/ping" >/dev/null 2>&1 && break; sleep 0.2; done
token=$(curl -fsS -X PUT -H 'Content-Type: application/json' \
  -d '{"name":"bench","password":"bench-only"}' \
  "http://127.0.0.1:$port/-/user/org.couchdb.user:bench" | node -e 'process.stdin.on("data",d=>console.log(JSON.parse(d).token))')

export HOME=$work/home npm_config_registry=http://127.0.0.1:$port/ npm_config_cache=$work/home/.npm \
  npm_config_userconfig=$work/home/.npmrc npm_config_update_notifier=false npm_config_audit=false \
  npm_config_fund=false
mkdir -p "$HOME"
echo "//127.0.0.1:$port/:_authToken=$token" >"$npm_config_userconfig"
for dir in "$dist"/npm/zindle-* "$dist/npm/zindle"; do npm publish "$dir" >/dev/null 2>&1; done
npm install -g --prefix "$work/scripts-on" zindle >/dev/null 2>&1
npm install -g --ignore-scripts --prefix "$work/scripts-off" zindle >/dev/null 2>&1
cd "$work" && npx -y zindle --version >/dev/null  # fills npx's cache
cd - >/dev/null

bench() { node "$here/launch_initialize.mjs" "$runs" "$@"; }
bench "$dist/npm/zindle-linux-x64/bin/zindle" --env local mcp serve
bench "$work/scripts-on/bin/zindle" --env local mcp serve
bench "$work/scripts-off/bin/zindle" --env local mcp serve
(cd "$work" && bench npx -y zindle --env local mcp serve)
