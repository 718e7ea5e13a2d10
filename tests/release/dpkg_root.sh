#!/usr/bin/env bash
# The Debian package installed the way an administrator installs it, in a
# fresh copy of the debootstrap minbase root that scripts/setup.sh made
# (build/roots/minbase): the package's dependencies from the .deb files
# setup downloaded (build/roots/debs) with dpkg -i, offline, then
# `dpkg -i` of zindle's .deb, then `zindle --version` and `zindled --help`
# run with chroot. Any dpkg error, or a dependency of the package that
# neither the root nor build/roots/debs holds, fails it.
#
# Usage: tests/release/dpkg_root.sh <zindle_VERSION_ARCH.deb>
# Needs root (chroot and dpkg in the root) and the roots of scripts/setup.sh.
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
[ -f "$roots/minbase.done" ] && [ -d "$roots/minbase" ] && [ -f "$roots/debs.done" ] ||
  fail "$roots is incomplete: run scripts/setup.sh as root (it makes the root and downloads the dependencies)"
command -v dpkg-deb >/dev/null || fail "dpkg-deb is missing"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
root=$work/root
cp -a "$roots/minbase" "$root"
in_root() { timeout 120 chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

# Every dependency of the package, each alternative group satisfied by the
# root or by a .deb of build/roots/debs (versions are left to dpkg, which
# refuses a wrong one below).
depends=$(dpkg-deb -f "$deb" Depends)
mkdir -p "$root/tmp/debs"
IFS=',' read -r -a groups <<<"$depends"
for group in "${groups[@]}"; do
  found=""
  IFS='|' read -r -a alternatives <<<"$group"
  for alt in "${alternatives[@]}"; do
    name=$(printf '%s' "$alt" | sed -e 's/(.*)//' -e 's/:any//' | tr -d ' ')
    [ -n "$name" ] || continue
    if in_root dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed'; then
      found=root
      break
    fi
    file=$(find "$roots/debs" -maxdepth 1 -name "${name}_*.deb" | sort | tail -1)
    if [ -n "$file" ]; then
      found=$file
      break
    fi
  done
  [ -n "$found" ] || fail "neither the root nor $roots/debs holds${group} (run scripts/setup.sh; its list of dependencies may need the new one)"
done
# The downloaded files hold the packages' own dependencies too; dpkg takes
# them all at once and orders them itself.
cp "$roots/debs/"*.deb "$root/tmp/debs/"
out=$(in_root sh -c 'dpkg -i /tmp/debs/*.deb' 2>&1) ||
  { printf '%s\n' "$out" >&2; fail "dpkg -i of the dependencies failed"; }
cp "$deb" "$root/tmp/zindle.deb"
out=$(in_root dpkg -i /tmp/zindle.deb 2>&1) ||
  { printf '%s\n' "$out" >&2; fail "dpkg -i of $(basename "$deb") failed"; }
# dpkg may end with status 0 and still leave a package half set up.
broken=$(in_root dpkg --audit 2>&1 || true)
[ -z "$broken" ] || { printf '%s\n' "$broken" >&2; fail "dpkg --audit finds packages not fully installed"; }

version=$(dpkg-deb -f "$deb" Version)
out=$(in_root zindle --version 2>&1) || { printf '%s\n' "$out" >&2; fail "zindle --version failed in the root"; }
[ "$out" = "zindle, version $version" ] || fail "zindle --version printed \"$out\", not version $version"
out=$(in_root zindled --help 2>&1) || { printf '%s\n' "$out" >&2; fail "zindled --help failed in the root"; }
case "$out" in
  *--port*) ;;
  *) printf '%s\n' "$out" >&2; fail "zindled --help printed no usage" ;;
esac
echo "dpkg_root: $(basename "$deb") installed with dpkg -i in a minimal Debian root; zindle --version and zindled --help run"
