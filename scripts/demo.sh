#!/usr/bin/env bash
# A real session with the local service: starts `zindled` on the local
# defaults when nothing answers there yet, signs in through the device flow
# (approving the code over HTTP the way the approval page does, because this
# script is the one asking), and walks the main commands, `mcp serve`
# included. Called by scripts/install.sh; safe to run again.
#
# Usage: scripts/demo.sh [BIN_DIR]   (default ~/.local/bin)
set -euo pipefail

bin="${1:-$HOME/.local/bin}"
zindle="$bin/zindle"
zindled="$bin/zindled"
data="${XDG_DATA_HOME:-$HOME/.local/share}/zindle"
api="http://127.0.0.1:8100"
idp="http://127.0.0.1:8888/realms/vyr-mvp"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
z() { printf '$ zindle %s\n' "$*"; "$zindle" --env local "$@"; }

step "the local service"
if curl -fsS -m 2 "$api/health/live" >/dev/null 2>&1; then
  echo "zindled already answers at $api"
else
  # The data folder and the log are yours alone (zindled refuses a folder
  # others may write and keeps no secret in its log).
  (umask 077 && mkdir -p "$data" && : >>"$data/zindled.log")
  chmod 700 "$data"
  chmod 600 "$data/zindled.log"
  nohup "$zindled" >"$data/zindled.log" 2>&1 &
  echo $! >"$data/zindled.pid"
  for _ in $(seq 1 100); do
    curl -fsS -m 1 "$api/health/live" >/dev/null 2>&1 && break
    sleep 0.1
  done
  curl -fsS -m 2 "$api/health/live" >/dev/null || { cat "$data/zindled.log" >&2; exit 1; }
  echo "started zindled (pid $(cat "$data/zindled.pid")); data in $data/zindled.db, log in $data/zindled.log"
fi

step "sign in (device flow)"
login_out="$(mktemp)"
trap 'rm -f "$login_out"' EXIT
"$zindle" --env local login --no-browser >"$login_out" 2>&1 &
login_pid=$!
code=""
for _ in $(seq 1 100); do
  code="$(grep -o 'Code: [A-Z]\{4\}-[A-Z]\{4\}' "$login_out" | cut -d' ' -f2 || true)"
  [ -n "$code" ] && break
  sleep 0.1
done
[ -n "$code" ] || { cat "$login_out" >&2; exit 1; }
cat "$login_out"
echo "(approving code $code at $idp/device with the owner's secret in $data/owner-secret)"
# The secret goes to curl on its standard input, never on a command line
# that other users could read in the process list.
printf 'header = "Authorization: Bearer %s"\n' "$(cat "$data/owner-secret")" |
  curl -fsS -o /dev/null -K - -d "user_code=$code&action=approve" "$idp/device"
wait "$login_pid"
tail -n +1 "$login_out" | grep -v -e '^$' -e 'Open this URL' -e 'Code:' -e 'Waiting for' -e '/device$' || true

step "remember, from an argument and from a pipe"
z remember "We deploy through ArgoCD only; never kubectl apply by hand." --tag deploy -n infra
printf 'The build uses CMake with Ninja and ccache.\n' | { printf '$ ... | zindle remember - -n project:zindle\n'; "$zindle" --env local remember - -n project:zindle; }

step "recall and show"
z recall "how do we deploy" --limit 5
id="$("$zindle" --env local --output json recall "ArgoCD deploy" --mode fts --limit 1 |
  sed -n 's/.*"memory_id": *"\([0-9a-f-]*\)".*/\1/p' | head -1)"
z show "$id" --history

step "ask (no language model runs locally: the evidence is the answer)"
z ask "how do we deploy"

step "stats"
if "$zindle" stats --help >/dev/null 2>&1; then
  z stats
else
  echo "(this zindle has no stats command yet)"
fi

step "namespaces and export"
z namespaces
export_file="$(mktemp --suffix=.json)"
z export -o "$export_file"
rm -f "$export_file"

step "mcp serve: tools/list and one tools/call"
printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"demo","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' \
  '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"zindle_recall_memory","arguments":{"query":"ninja build"}}}' |
  "$zindle" --env local mcp serve |
  while IFS= read -r line; do printf '%.300s\n' "$line"; done

step "done"
cat <<EOT
The local service keeps running. Its data lives in $data/zindled.db.
Stop it with:  kill "\$(cat $data/zindled.pid)"   (or Ctrl-C where you started zindled)
EOT
