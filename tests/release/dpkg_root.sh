#!/usr/bin/env bash
# The Debian package installed the way an administrator installs it, in a
# fresh copy of the debootstrap minbase root that scripts/setup.sh made
# (build/roots/minbase): the package's dependencies from the .deb files
# setup downloaded, with dpkg -i, offline, then `dpkg -i` of zindle's .deb
# and `dpkg --audit`; then, in the root (chroot): `zindle --version`,
# `zindled --help`, and the package's own zindled started on 127.0.0.1 with
# an API key, the package's zindle signed in to it with that key,
# remembering and recalling one memory (so zindle really loads the root's
# libcurl, which it opens only on first use). Any dpkg error, a dependency
# of the package that neither the root nor the downloaded files hold, or a
# library the programs need that the root lacks fails it.
#
# The architecture is the package's own (its Architecture field):
#   amd64  this machine's: the dependencies from build/roots/debs, the
#          programs run natively;
#   arm64  a foreign one: arm64 is added to the root's dpkg
#          (`dpkg --add-architecture arm64`), the dependencies come from
#          build/roots/debs-arm64 (libc6:arm64 and the rest), so dpkg checks
#          the package's architecture and its arm64 Depends for real; the
#          programs run inside the root under qemu-aarch64-static (a static
#          program copied into the root: no binfmt registration is needed,
#          and every library they load is the root's, never this machine's).
#
# Usage: tests/release/dpkg_root.sh <zindle_VERSION_ARCH.deb>
# Needs root (chroot and dpkg in the root) and the roots of scripts/setup.sh.
# Reaches no network beyond 127.0.0.1.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 <zindle .deb>" >&2
  exit 2
fi
deb="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
roots="$(cd "$here/../.." && pwd)/build/roots"

fail() { echo "dpkg_root: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "chroot and dpkg in a root need root: run this test as root (CI runs it so)"
command -v dpkg-deb >/dev/null || fail "dpkg-deb is missing"
arch=$(dpkg-deb -f "$deb" Architecture)
native=$(dpkg --print-architecture)
case $arch in
  "$native") debs=$roots/debs qemu="" ;;
  arm64)
    debs=$roots/debs-arm64 qemu=$(command -v qemu-aarch64-static) ||
      fail "qemu-aarch64-static is missing (run scripts/setup.sh)"
    ;;
  *) fail "$(basename "$deb") is for $arch, which this test cannot run" ;;
esac
[ -f "$roots/minbase.done" ] && [ -d "$roots/minbase" ] && [ -f "$debs.done" ] ||
  fail "$roots is incomplete: run scripts/setup.sh as root (it makes the root and downloads the dependencies into $debs)"

work=$(mktemp -d)
zpid=""
cleanup() {
  if [ -n "$zpid" ]; then kill "$zpid" 2>/dev/null && wait "$zpid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
root=$work/root
cp -a "$roots/minbase" "$root"
in_root() { timeout 120 chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
if [ "$arch" != "$native" ]; then
  in_root dpkg --add-architecture "$arch" || fail "dpkg --add-architecture $arch failed in the root"
  install -D -m 0755 "$qemu" "$root/usr/local/libexec/zindle-test/qemu"
fi
# run PROGRAM ARGS...: one of the package's programs in the root, under
# qemu for a foreign architecture, with the variables in vars.
vars=()
command_of() {  # command_of PROGRAM: the command line in the array cmd
  cmd=(chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
    NO_COLOR=1 "${vars[@]}" ${qemu:+/usr/local/libexec/zindle-test/qemu} "/usr/bin/$1")
}
run() {
  command_of "$1"
  shift
  timeout 120 "${cmd[@]}" "$@"
}

# Every dependency of the package, each alternative group satisfied by the
# root or by a .deb of the downloaded files, of the package's architecture
# (versions are left to dpkg, which refuses a wrong one below).
depends=$(dpkg-deb -f "$deb" Depends)
mkdir -p "$root/tmp/debs"
IFS=',' read -r -a groups <<<"$depends"
for group in "${groups[@]}"; do
  found=""
  IFS='|' read -r -a alternatives <<<"$group"
  for alt in "${alternatives[@]}"; do
    name=$(printf '%s' "$alt" | sed -e 's/(.*)//' -e 's/:any//' | tr -d ' ')
    [ -n "$name" ] || continue
    if in_root dpkg-query -W -f='${Status}' "$name:$arch" 2>/dev/null | grep -q 'ok installed'; then
      found=root
      break
    fi
    file=$(find "$debs" -maxdepth 1 \( -name "${name}_*_$arch.deb" -o -name "${name}_*_all.deb" \) | sort | tail -1)
    if [ -n "$file" ]; then
      found=$file
      break
    fi
  done
  [ -n "$found" ] || fail "neither the root nor $debs holds${group} for $arch (run scripts/setup.sh; its list of dependencies may need the new one)"
done
# The downloaded files hold the packages' own dependencies too; dpkg takes
# them all at once and orders them itself.
cp "$debs/"*.deb "$root/tmp/debs/"
out=$(in_root sh -c 'dpkg -i /tmp/debs/*.deb' 2>&1) ||
  { printf '%s\n' "$out" >&2; fail "dpkg -i of the dependencies failed"; }
cp "$deb" "$root/tmp/zindle.deb"
out=$(in_root dpkg -i /tmp/zindle.deb 2>&1) ||
  { printf '%s\n' "$out" >&2; fail "dpkg -i of $(basename "$deb") failed"; }
# dpkg may end with status 0 and still leave a package half set up.
broken=$(in_root dpkg --audit 2>&1 || true)
[ -z "$broken" ] || { printf '%s\n' "$broken" >&2; fail "dpkg --audit finds packages not fully installed"; }
installed=$(in_root dpkg-query -W -f='${Status} ${Architecture}' zindle 2>&1 || true)
[ "$installed" = "install ok installed $arch" ] || fail "zindle is \"$installed\" in the root, not installed for $arch"

version=$(dpkg-deb -f "$deb" Version)
out=$(run zindle --version 2>&1) || { printf '%s\n' "$out" >&2; fail "zindle --version failed in the root"; }
[ "$out" = "zindle, version $version" ] || fail "zindle --version printed \"$out\", not version $version"
out=$(run zindled --help 2>&1) || { printf '%s\n' "$out" >&2; fail "zindled --help failed in the root"; }
case "$out" in
  *--port*) ;;
  *) printf '%s\n' "$out" >&2; fail "zindled --help printed no usage" ;;
esac

# The package's zindled in the root on a free port of 127.0.0.1 (the chroot
# shares the machine's network), taking one API key.
key=zk_dpkg_root_$RANDOM$RANDOM$RANDOM
mkdir -m 0700 "$root/tmp/data"
command_of zindled
timeout 600 "${cmd[@]}" --data /tmp/data --port 0 --api-key "$key" --no-idp --no-dashboard \
  --ready-file /tmp/ready.json >"$work/zindled.log" 2>&1 &
zpid=$!
for _ in $(seq 1 600); do
  [ -s "$root/tmp/ready.json" ] && break
  kill -0 "$zpid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$root/tmp/ready.json" ] || { cat "$work/zindled.log" >&2; fail "zindled did not start in the root"; }
api=$(sed -n 's/.*"api":"\([^"]*\)".*/\1/p' "$root/tmp/ready.json")
[ -n "$api" ] || fail "no api address in zindled's ready file"
# The package's zindle signed in to it with the key: its first request
# opens the root's libcurl.
vars=(ZINDLE_HEADLESS=1 ZINDLE_URL="$api" ZINDLE_API_KEY="$key")
out=$(run zindle --env local login --local 2>&1) ||
  { printf '%s\n' "$out" >&2; fail "zindle login --local against the package's zindled failed in the root"; }
memory="dpkg_root memory $arch $$"
out=$(run zindle --env local remember "$memory" 2>&1) ||
  { printf '%s\n' "$out" >&2; fail "zindle remember failed in the root"; }
out=$(run zindle --env local recall "$memory" 2>&1) ||
  { printf '%s\n' "$out" >&2; fail "zindle recall failed in the root"; }
case "$out" in
  *"$memory"*) ;;
  *) printf '%s\n' "$out" >&2; fail "recall did not bring back the memory" ;;
esac
echo "dpkg_root: $(basename "$deb") installed with dpkg -i in a minimal Debian root (${arch}${qemu:+, under qemu}); zindle --version, zindled --help, and zindle signed in to the package's zindled, remembered and recalled"
