#!/usr/bin/env bash
# zindle.exe under Wine against the native zindled on 127.0.0.1, as a
# Windows user whose profile folder is not ASCII (C:\users\Zoë Ørsted):
# sign-in through the device flow, remember from an argument and from a
# pipe, recall, show, export -o to an absolute non-ASCII path (and one
# interrupted by Ctrl-C, which leaves no file behind), doctor,
# mcp install --host claude-desktop into %APPDATA% (and mcp restore there)
# and then into a Microsoft Store package folder, upgrade against a release
# list served on 127.0.0.1, mcp serve driven by the official MCP SDK
# client, and last a running Claude Desktop (a stand-in with a window, on
# Xvfb) left alone by mcp install without a console, and quit by taskkill
# for mcp install answered "y" on a console and for mcp restore --yes.
#
#   ZINDLE_WINDOWS_TESTS=zindle_windows_tests.exe \
#     tests/windows/blackbox.sh ZINDLE_EXE ZINDLED WINE
#
# WINEPREFIX must name a prefix made for that user (scripts/windows.sh's:
# Wine names the profile folder when the prefix is made). Every
# wait is bounded; zindled listens on free ports and is stopped at the end.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 ZINDLE_EXE ZINDLED WINE" >&2
  exit 2
fi
exe=$(realpath "$1") zindled=$(realpath "$2") wine=$3
here=$(cd "$(dirname "$0")" && pwd)
: "${WINEPREFIX:?WINEPREFIX must be set}"
# The Windows test program, whose helpers send console events and play
# Claude Desktop.
sender=$(realpath "${ZINDLE_WINDOWS_TESTS:?ZINDLE_WINDOWS_TESTS must name zindle_windows_tests.exe}")

export USER="Zoë Ørsted" LOGNAME="Zoë Ørsted"
profile="$WINEPREFIX/drive_c/users/$USER"
[ -d "$profile" ] || { echo "blackbox: $WINEPREFIX was not made for the user $USER" >&2; exit 1; }
# The prefix is kept between runs: what an earlier run left in the profile
# (a sign-in, host files, the Store package folder) goes first.
rm -rf "$profile/.zindle" "$profile/backup.json" "$profile/AppData/Roaming/Claude" \
  "$profile/AppData/Local/Packages/Claude_pzs8sxrjxfjjc"

work=$(mktemp -d)
zpid="" rpid="" spid="" apid="" xpid=""
# Ends the Xvfb of the Claude Desktop steps: the placeholder command that
# xvfb-run runs is stopped, so xvfb-run stops the server and removes its
# authority file; should it not be gone within 10 s, its whole process
# group is stopped.
stop_display() {
  local inner
  inner=$(sed -n 3p "$work/display" 2>/dev/null)
  [ -n "$inner" ] && kill "$inner" 2>/dev/null
  for _ in $(seq 1 100); do
    kill -0 "$xpid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM -- "-$xpid" 2>/dev/null
  wait "$xpid" 2>/dev/null || true
  xpid=""
}
cleanup() {
  [ -n "$apid" ] && kill "$apid" 2>/dev/null && { wait "$apid" 2>/dev/null || true; }
  [ -n "$xpid" ] && stop_display
  [ -n "$spid" ] && kill "$spid" 2>/dev/null && { wait "$spid" 2>/dev/null || true; }
  # The release list server ends by the signal: its status is not the run's.
  [ -n "$zpid" ] && kill "$zpid" 2>/dev/null && wait "$zpid" 2>/dev/null
  [ -n "$rpid" ] && kill "$rpid" 2>/dev/null && { wait "$rpid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "blackbox: $*" >&2
  [ -f "$work/out" ] && sed 's/^/    /' "$work/out" >&2
  exit 1
}
# z ARGS...: zindle.exe under Wine, its output (CRs dropped) in $work/out.
z() {
  timeout 120 "$wine" "$exe" --env local "$@" </dev/null >"$work/out.raw" 2>&1 ||
    { tr -d '\r' <"$work/out.raw" >"$work/out"; fail "zindle $* failed"; }
  tr -d '\r' <"$work/out.raw" >"$work/out"
}
expect() {  # expect TEXT: the last output holds TEXT
  grep -qF -- "$1" "$work/out" || fail "expected \"$1\" in the output"
}

# The local service on free ports, approving every device sign-in.
mkdir -m 700 "$work/data"
"$zindled" --data "$work/data" --port 0 --idp-port 0 --no-dashboard --auto-approve \
  --device-interval 1 --ready-file "$work/ready.json" >"$work/zindled.log" 2>&1 &
zpid=$!
for _ in $(seq 1 300); do
  [ -s "$work/ready.json" ] && break
  sleep 0.1
done
[ -s "$work/ready.json" ] || { cat "$work/zindled.log" >&2; fail "zindled did not start"; }
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" "$work/ready.json"; }
export ZINDLE_URL ZINDLE_OIDC_ISSUER
ZINDLE_URL=$(field api)
ZINDLE_OIDC_ISSUER=$(field idp)
echo "zindled: $ZINDLE_URL"

step() { printf '  %-48s' "$*"; }
ok() { echo ok; }

step "login (device flow)"
z login --no-browser
expect "Logged in"
[ -f "$profile/.zindle/credentials-local" ] || fail "no credentials in $profile\\.zindle"
ok

step "remember from an argument and from a pipe"
z remember "Zoë deploys through ArgoCD only" --tag deploy -n infra
printf 'Ørsted builds with CMake and Ninja\n' >"$work/note.txt"
timeout 120 "$wine" "$exe" --env local remember - -n project:zindle <"$work/note.txt" \
  >"$work/out" 2>&1 || fail "remember from a pipe failed"
ok

step "recall and show"
z recall "ArgoCD deploy" --limit 5
expect "Zoë deploys through ArgoCD only"
z --output json recall "CMake Ninja" --mode fts --limit 1
id=$(sed -n 's/.*"memory_id": *"\([0-9a-f-]*\)".*/\1/p' "$work/out" | head -1)
[ -n "$id" ] || fail "no memory id in the recall answer"
z show "$id"
expect "Ørsted builds with CMake and Ninja"
ok

# The output named by its absolute Windows path, whose letters lie outside
# the ANSI code page's ASCII part.
step "export -o C:\\users\\$USER\\backup.json"
z export -o "C:\\users\\$USER\\backup.json"
expect "bytes to C:\\users\\$USER\\backup.json"
grep -qF "Zoë deploys through ArgoCD only" "$profile/backup.json" ||
  fail "the export file lacks a memory"
[ -z "$(find "$profile" -maxdepth 1 -name '*.tmp')" ] || fail "a temporary file was left"
ok

# Ctrl-C while export -o is receiving a slow export (a stand-in service on
# 127.0.0.1 that sends the first element and then waits): zindle.exe ends
# with 130 and leaves neither its temporary file nor a partial export. The
# test program's "interrupt" helper gives it a console of its own and sends
# the console's Ctrl-C once the temporary file holds bytes (Wine delivers
# no Ctrl-Break: its console server answers that event NOT_IMPLEMENTED).
step "export -o interrupted by Ctrl-C"
t0=$SECONDS
python3 - "$work/slow.port" >"$work/slow.log" 2>&1 <<'PY' &
import http.server, os, sys, time
class Slow(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "1000000")
        self.end_headers()
        self.wfile.write(b'[{"content": "the first memory"}')
        self.wfile.flush()
        time.sleep(60)  # the client is interrupted long before
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
server.daemon_threads = True
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".new", sys.argv[1])
server.serve_forever()
PY
spid=$!
for _ in $(seq 1 100); do
  [ -s "$work/slow.port" ] && break
  sleep 0.1
done
[ -s "$work/slow.port" ] || { cat "$work/slow.log" >&2; fail "the slow export stand-in did not start"; }
mkdir -p "$profile/exports"
rm -f "$profile/exports/"* "$profile/exports/".*.tmp
# The sign-in's service URL names the stand-in for this step.
creds="$profile/.zindle/credentials-local"
cp "$creds" "$work/credentials-local"
sed -i "s|\"zindle_url\": \"[^\"]*\"|\"zindle_url\": \"http://127.0.0.1:$(cat "$work/slow.port")\"|" "$creds"
NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 ZINDLE_TEST_HELPER=interrupt \
  timeout 120 "$wine" "$sender" c "C:\\users\\$USER\\exports" "Z:${exe//\//\\}" --env local export -o "C:\\users\\$USER\\exports\\interrupted.json" \
  </dev/null >"$work/out.raw" 2>&1 || true
cp "$work/credentials-local" "$creds"
tr -d '\r' <"$work/out.raw" >"$work/out"
[ "$(tail -1 "$work/out")" = "status 130" ] || fail "export -o was not ended by Ctrl-C with 130"
[ -z "$(ls -A "$profile/exports")" ] || fail "left after Ctrl-C: $(ls -A "$profile/exports")"
kill "$spid" 2>/dev/null && { wait "$spid" 2>/dev/null || true; }
spid=""
echo "ok ($((SECONDS - t0))s)"

step "mcp install --host claude-desktop (%APPDATA%)"
roaming="$profile/AppData/Roaming/Claude"
mkdir -p "$roaming"
printf '{"theme": "dark"}\n' >"$roaming/claude_desktop_config.json"
z mcp install --host claude-desktop
grep -q '"mcp"' "$roaming/claude_desktop_config.json" ||
  fail "no entry in %APPDATA%\\Claude\\claude_desktop_config.json"
[ ! -e "$profile/Library" ] || fail "a macOS-style Library folder was made in the profile"
ok

# The copy kept under the profile's .zindle\backups is found and put back.
step "mcp restore --host claude-desktop"
z mcp restore --host claude-desktop --yes
expect "Restored"
[ "$(cat "$roaming/claude_desktop_config.json")" = '{"theme": "dark"}' ] ||
  fail "the file was not restored"
z mcp install --host claude-desktop
ok

step "mcp install --host claude-desktop (Store app)"
package="$profile/AppData/Local/Packages/Claude_pzs8sxrjxfjjc"
mkdir -p "$package/LocalCache/Roaming/Claude"
z mcp install --host claude-desktop
grep -q '"mcp"' "$package/LocalCache/Roaming/Claude/claude_desktop_config.json" ||
  fail "no entry in the package's claude_desktop_config.json"
ok

step "doctor"
set +e
timeout 120 "$wine" "$exe" --env local doctor </dev/null 2>&1 | tr -d '\r' >"$work/out"
set -e
expect "Packages\\Claude_pzs8sxrjxfjjc\\LocalCache\\Roaming\\Claude\\claude_desktop_config.json"
expect "mcp host: claude-desktop"
ok

step "mcp serve under the MCP SDK client"
ZINDLE_WINE="$wine" ZINDLE_EXE="$exe" timeout 180 node "$here/mcp_client.mjs" >"$work/out" 2>&1 ||
  fail "the MCP SDK client failed"
expect "Zoë deploys through ArgoCD only"
ok

# A newer release in a list served on 127.0.0.1: a zindle.exe that no
# package manager installed is told where to download the Windows build.
step "upgrade names the windows/amd64 download"
mkdir "$work/releases"
cat >"$work/releases/list.json" <<'JSON'
[{"tag_name": "cli-v99.0.0", "draft": false, "prerelease": false,
  "assets": [{"name": "zindle-99.0.0-windows-amd64.zip"}]}]
JSON
python3 - "$work/releases" "$work/releases.port" >"$work/releases.log" 2>&1 <<'PY' &
import functools, http.server, os, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2] + ".new", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[2] + ".new", sys.argv[2])
server.serve_forever()
PY
rpid=$!
for _ in $(seq 1 100); do
  [ -s "$work/releases.port" ] && break
  sleep 0.1
done
[ -s "$work/releases.port" ] || { cat "$work/releases.log" >&2; fail "the release list server did not start"; }
ZINDLE_RELEASES_URL="http://127.0.0.1:$(cat "$work/releases.port")/list.json" \
  NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 z upgrade
grep -qxF "Download 99.0.0 for windows/amd64 from https://github.com/TarnwickLabs/homebrew-vyr/releases/tag/cli-v99.0.0" \
  "$work/out" || fail "no windows/amd64 download line"
ok

# Claude Desktop, played by a copy of the test program named Claude.exe with
# a real top-level window, on a display of its own (Xvfb; without a display
# Wine's windows never receive taskkill's close request). Wine 8's tasklist
# is a stub that lists nothing, so a stand-in tasklist.exe that lists the
# real processes (CreateToolhelp32Snapshot) in tasklist's format comes first
# on the PATH (WINEPATH) of these runs; taskkill is Wine's own. Without a
# console to confirm on, mcp install leaves the running app alone and
# advises quitting it; on a console answered "y" (the test program's
# "console" helper types it), and for mcp restore --yes, it quits the app
# through taskkill, writes, and (this build cannot start the app on
# Windows) says to open it again.
step "Claude Desktop quit by taskkill (Xvfb)"
t0=$SECONDS
wineserver="${wine%/*}/wineserver"
# Wine's desktop process keeps the display it started with: the earlier
# runs' (none) goes first, and this prefix's runs after these steps start
# without one again.
"$wineserver" -k 2>/dev/null || true
timeout 60 "$wineserver" -w 2>/dev/null || true
# xvfb-run -a picks a free display; the server ends with xvfb-run's
# placeholder command, at the latest after two minutes (stop_display). The
# command writes the display, its authority file and its own process id
# (its variables are xvfb-run's, expanded there); setsid gives xvfb-run a
# process group of its own.
# shellcheck disable=SC2016
setsid xvfb-run -a -s "-nolisten tcp -screen 0 640x480x24" bash -c \
  'printf "%s\n%s\n%s\n" "$DISPLAY" "$XAUTHORITY" "$$" >"$0.new" && mv "$0.new" "$0" &&
   exec sleep 120' \
  "$work/display" >"$work/xvfb.log" 2>&1 &
xpid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
DISPLAY=$(sed -n 1p "$work/display") XAUTHORITY=$(sed -n 2p "$work/display")
export DISPLAY XAUTHORITY

standins="$profile/AppData/Local/ZindleStandIns"
rm -rf "$standins"
mkdir -p "$standins"
: >"$standins/trace.txt"
cp "$sender" "$standins/Claude.exe"
cp "$sender" "$standins/tasklist.exe"
winstandins="C:\\users\\$USER\\AppData\\Local\\ZindleStandIns"
# The installer's app again (no Store package), its file with an entry
# whose only backup is the file before it.
rm -rf "$package" "$profile/.zindle/backups/claude-desktop"
printf '{"theme": "light"}\n' >"$roaming/claude_desktop_config.json"
z mcp install --host claude-desktop
cp "$roaming/claude_desktop_config.json" "$work/installed.json"
# starts: how many stand-ins have started so far.
starts() { tr -d '\r' <"$standins/trace.txt" | grep -c '^start' || true; }
# start_app: a stand-in Claude.exe, started and given its window.
start_app() {
  local before
  before=$(starts)
  ZINDLE_TEST_HELPER=window ZINDLE_TEST_TRACE="$winstandins\\trace.txt" \
    timeout 90 "$wine" "$standins/Claude.exe" </dev/null >"$work/claude.log" 2>&1 &
  apid=$!
  for _ in $(seq 1 300); do
    [ "$(starts)" -gt "$before" ] && return
    sleep 0.1
  done
  fail "the stand-in Claude.exe did not start"
}
# app_closed: the stand-in ended, closed by taskkill's request (status 0).
app_closed() {
  local status=0
  wait "$apid" || status=$?
  apid=""
  [ "$status" -eq 0 ] || fail "the stand-in Claude.exe ended with $status (not closed by taskkill)"
}
start_app
export WINEPATH="$winstandins" ZINDLE_TEST_HELPER=tasklist

# No console to confirm on: the host's line says why nothing was written
# (the run fails as a whole, as no host was wired).
timeout 120 "$wine" "$exe" --env local mcp install --host claude-desktop --name other </dev/null 2>&1 |
  tr -d '\r' >"$work/out" || true
expect "The app is open and rewrites its config from memory"
cmp -s "$roaming/claude_desktop_config.json" "$work/installed.json" ||
  fail "the config was changed while the app ran"
kill -0 "$apid" 2>/dev/null || fail "the app was quit without being asked to"

# On a console, answered "y": quit through taskkill, written.
ZINDLE_TEST_HELPER=console ZINDLE_TEST_CHILD_HELPER=tasklist timeout 150 "$wine" "$sender" \
  $'y\r' "Z:${exe//\//\\}" --env local mcp install --host claude-desktop --name other \
  </dev/null 2>&1 | tr -d '\r' >"$work/out" || true
[ "$(tail -1 "$work/out")" = "status 0" ] || fail "mcp install on a console failed"
expect "Quit it, update the config and open it again? [y/N]"
expect "open Claude Desktop again to load the change"
grep -q '"other"' "$roaming/claude_desktop_config.json" || fail "no entry written after quitting"
app_closed

# --yes: quit through taskkill, the file before the last install put back.
start_app
z mcp restore --host claude-desktop --yes
expect "Quitting Claude Desktop…"
expect "open Claude Desktop again to load the change"
cmp -s "$roaming/claude_desktop_config.json" "$work/installed.json" ||
  fail "the file before the last install was not restored"
app_closed
# Two starts, each closed; never started again by zindle.
[ "$(tr -d '\r' <"$standins/trace.txt" | sed 's/^start [0-9]*$/start/')" = \
  "$(printf 'start\nclosed\nstart\nclosed')" ] || fail "the stand-in's trace: $(cat "$standins/trace.txt")"
unset WINEPATH ZINDLE_TEST_HELPER
"$wineserver" -k 2>/dev/null || true
stop_display
unset DISPLAY XAUTHORITY
echo "ok ($((SECONDS - t0))s)"
