#!/usr/bin/env bash
# A release program on a minimal glibc system: a fresh copy of a
# debootstrap minbase root that scripts/setup.sh made in build/roots
# (minbase, bookworm's, by default; bullseye, glibc 2.31, the oldest the
# portable programs are built for; no libcurl; its OpenSSL library and
# openssl, which ca-certificates brings, are removed here once the test
# authority is installed), with the given zindle copied in and run with
# chroot:
#   - `zindle --version`;
#   - an API-key sign-in (`login --local`) against the given zindled on
#     127.0.0.1 (the chroot shares the machine's network), `remember` and a
#     `recall` that must bring the memory back;
#   - `upgrade` reading a release record from an https stand-in on
#     127.0.0.1 whose certificate comes from a throw-away authority
#     installed in the root the distribution's way
#     (/usr/local/share/ca-certificates and update-ca-certificates), with
#     no CURL_CA_BUNDLE, SSL_CERT_FILE or SSL_CERT_DIR set; a second
#     stand-in with an authority the root does not trust must be refused.
# A program that needs a library the root lacks (libcurl or libcrypto
# loaded at run time, a C++ runtime it links) fails here, and the failure
# names the libraries the program asks for that the root does not hold.
#
# Usage: tests/release/minroot.sh <zindle> <zindled> [minbase|bullseye]
# Needs root (chroot), the root from scripts/setup.sh, python3
# and openssl on this machine. Reaches no network beyond 127.0.0.1.
set -euo pipefail

which=${3:-minbase}
if [ $# -lt 2 ] || [ $# -gt 3 ] || [ ! -x "$1" ] || [ ! -x "$2" ] ||
  { [ "$which" != minbase ] && [ "$which" != bullseye ]; }; then
  echo "usage: $0 <zindle> <zindled> [minbase|bullseye]" >&2
  exit 2
fi
zindle="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
zindled="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
here="$(cd "$(dirname "$0")" && pwd)"
roots="$(cd "$here/../.." && pwd)/build/roots"

fail() { echo "minroot ($which): $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "chroot needs root: run this test as root (CI runs it so)"
[ -f "$roots/$which.done" ] && [ -d "$roots/$which" ] ||
  fail "$roots/$which is missing: run scripts/setup.sh as root (it makes the root with debootstrap)"
for tool in chroot python3 openssl timeout; do
  command -v "$tool" >/dev/null || fail "$tool is missing (run scripts/setup.sh)"
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
root=$work/root
cp -a "$roots/$which" "$root"

# The libraries the program asks for by name (linked or loaded at run time)
# that the root does not hold.
missing_libraries() {
  local lib
  for lib in $(grep -a -o -E 'lib[a-z0-9+_-]+\.so\.[0-9]+' "$zindle" | sort -u); do
    [ -n "$(find "$root/lib" "$root/usr/lib" "$root/lib64" -name "$lib" 2>/dev/null | head -1)" ] ||
      printf ' %s' "$lib"
  done
}
# Runs the program in the root with a clean environment, under a time limit.
in_root() {  # in_root [VAR=VALUE...] -- ARGS...
  local vars=()
  while [ "$1" != "--" ]; do vars+=("$1"); shift; done
  shift
  timeout 60 chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin \
    LANG=C.UTF-8 NO_COLOR=1 "${vars[@]}" /usr/local/bin/zindle "$@"
}
step_failed() {  # step_failed WHAT OUTPUT
  printf '%s\n' "$2" >&2
  local missing
  missing=$(missing_libraries)
  if [ -n "$missing" ]; then
    fail "$1 in a minimal Debian root; the program asks for libraries this root does not hold:$missing"
  fi
  fail "$1 in a minimal Debian root"
}

# The throw-away authorities and the stand-ins' certificates for 127.0.0.1.
pki=$work/pki
mkdir -p "$pki"
for ca in trusted untrusted; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=zindle minroot $ca test CA" \
    -keyout "$pki/$ca-ca.key" -out "$pki/$ca-ca.crt" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
    -keyout "$pki/$ca.key" -out "$pki/$ca.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$pki/ext"
  openssl x509 -req -in "$pki/$ca.csr" -CA "$pki/$ca-ca.crt" -CAkey "$pki/$ca-ca.key" \
    -CAcreateserial -days 2 -extfile "$pki/ext" -out "$pki/$ca.crt" 2>/dev/null
done

# Install the authority the distribution's way, with the root's own tools;
# then take out openssl and its library (libssl3, bullseye's libssl1.1:
# ca-certificates' dependency, not the program's), so that the root holds
# neither libcurl nor OpenSSL.
install -D -m 0644 "$pki/trusted-ca.crt" "$root/usr/local/share/ca-certificates/zindle-minroot.crt"
out=$(timeout 60 chroot "$root" update-ca-certificates 2>&1) ||
  { printf '%s\n' "$out" >&2; fail "update-ca-certificates failed in the root"; }
libssl=$(chroot "$root" dpkg-query -W -f='${Package} ${Status}\n' 'libssl[0-9]*' |
  awk '/ ok installed$/ { print $1 }')
# shellcheck disable=SC2086
timeout 60 chroot "$root" dpkg --purge --force-depends openssl $libssl >/dev/null 2>&1 ||
  fail "could not remove openssl and $libssl from the root"
grep -q "$(sed -n 2p "$pki/trusted-ca.crt")" "$root/etc/ssl/certs/ca-certificates.crt" ||
  fail "the test authority is not in the root's /etc/ssl/certs/ca-certificates.crt"
held=$(chroot "$root" dpkg-query -W -f='${Package} ${Status}\n' | grep -E '^(libcurl|libssl)' |
  grep -v ' not-installed$' | grep -v ' config-files$' || true)
[ -z "$held" ] || fail "the root still holds: $held"
held=$(find "$root" \( -name 'libcurl*.so*' -o -name 'libssl.so*' -o -name 'libcrypto.so*' \) -print)
[ -z "$held" ] || fail "the root still holds: $held"
echo "minroot ($which): root ready, no libcurl and no OpenSSL; libstdc++6 $(
  chroot "$root" dpkg-query -W -f='${Status}' libstdc++6 2>/dev/null | grep -q 'ok installed' &&
    echo 'is there (apt needs it)' || echo 'is not')"

install -D -m 0755 "$zindle" "$root/usr/local/bin/zindle"

# --version
version_line=$(in_root -- --version 2>&1) || step_failed "zindle --version failed" "$version_line"
version=${version_line#zindle, version }
[ "$version" != "$version_line" ] || fail "zindle --version printed \"$version_line\""
echo "minroot ($which): $version_line"

# The native zindled on 127.0.0.1, on ports of its own choosing.
key=zk_minroot-local-key-0123456789abcdef
"$zindled" --data "$work/data" --port 0 --idp-port 0 --dashboard-port 0 --api-key "$key" \
  --no-idp --no-dashboard --ready-file "$work/ready.json" >"$work/zindled.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  [ -s "$work/ready.json" ] && break
  sleep 0.1
done
[ -s "$work/ready.json" ] || { cat "$work/zindled.log" >&2; fail "zindled did not start"; }
api=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["api"])' "$work/ready.json")
mkdir -p "$root/root/.zindle"
chmod 0700 "$root/root/.zindle"
printf '{"minroot": {"issuer": "%s", "zindle_url": "%s", "dashboard_url": "%s", "server_name": "zindle-minroot"}}\n' \
  "$api" "$api" "$api" >"$root/root/.zindle/environments.json"

# A refused key first: the failure travels as an exception through the
# program (the unwinder and the C++ runtime linked in, on this root's C
# library) and is printed once with its exit status.
out=$(in_root ZINDLE_API_KEY=zk_minroot-wrong-key-0000000000000000 -- --env minroot login --local 2>&1) ||
  step_failed "the API-key sign-in failed" "$out"
status=0
out=$(in_root -- --env minroot remember "refused" 2>&1) || status=$?
[ "$status" -eq 3 ] && [ "$out" = 'Error: POST /api/v1/memories failed: 401 {"detail":"Invalid API key."}' ] ||
  { printf '%s\n' "$out" >&2; fail "remember with a wrong key gave status $status and not the refusal"; }
echo "minroot ($which): a wrong key is refused with its message and status 3"
out=$(in_root ZINDLE_API_KEY="$key" -- --env minroot login --local 2>&1) ||
  step_failed "the API-key sign-in failed" "$out"
memory="minroot memory $$ $(date +%s%N)"
out=$(in_root -- --env minroot remember "$memory" 2>&1) || step_failed "remember failed" "$out"
out=$(in_root -- --env minroot --output json recall "$memory" 2>/dev/null) ||
  step_failed "recall failed" "$out"
case "$out" in
  *"$memory"*) echo "minroot ($which): signed in to zindled, remembered and recalled" ;;
  *) printf '%s\n' "$out" >&2; fail "recall did not bring back the memory" ;;
esac

# The https stand-ins: the same release record behind both authorities.
cat >"$work/standin.py" <<'PY'
import http.server, json, ssl, sys, threading
version, pki, portfile = sys.argv[1:]
record = [{"tag_name": f"cli-v{version}", "draft": False, "prerelease": False,
           "assets": [{"name": f"zindle-{version}-linux-amd64.tar.gz"}]}]
body = json.dumps(record).encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
ports = []
for name in ("trusted", "untrusted"):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{pki}/{name}.crt", f"{pki}/{name}.key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ports.append(str(server.server_address[1]))
with open(portfile + ".tmp", "w") as f:
    f.write(" ".join(ports) + "\n")
import os
os.rename(portfile + ".tmp", portfile)
threading.Event().wait(600)
PY
python3 "$work/standin.py" "$version" "$pki" "$work/ports" >"$work/standin.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/ports" ] && break
  sleep 0.1
done
[ -s "$work/ports" ] || { cat "$work/standin.log" >&2; fail "the https stand-in did not start"; }
read -r trusted_port untrusted_port <"$work/ports"

out=$(in_root ZINDLE_RELEASES_URL="https://127.0.0.1:$trusted_port/releases" -- upgrade 2>&1) ||
  step_failed "upgrade could not read the release record over https with the root's authorities" "$out"
case "$out" in
  *"Already on the latest CLI version ($version)."*) ;;
  *) printf '%s\n' "$out" >&2; fail "upgrade over https did not read the release record" ;;
esac
status=0
out=$(in_root ZINDLE_RELEASES_URL="https://127.0.0.1:$untrusted_port/releases" -- upgrade 2>&1) || status=$?
[ "$status" -eq 4 ] ||
  { printf '%s\n' "$out" >&2; fail "upgrade against an authority the root does not trust gave status $status, not 4"; }
echo "minroot ($which): https with the authority installed by update-ca-certificates works; an untrusted one is refused"
echo "minroot ($which): passed"
