#!/usr/bin/env bash
# The release channels, each installed here the way a user installs it:
# scripts/release.sh packages the given binaries twice (the two runs must
# give the same SHA256SUMS), then release.test.mjs checks the archives and
# the release record (served on 127.0.0.1 to `zindle upgrade`), publishes
# the npm packages to a verdaccio registry of its own on 127.0.0.1 and
# installs them with npm and npx (and Claude Code starts an entry written
# with ZINDLE_LAUNCHER=npx through it), installs the wheel with pip and
# pipx, checks the Debian package with lintian and the Homebrew formula
# with ruby -c. The portable programs that release.sh packages
# (build/dist-amd64 and build/dist-arm64) and the arm64 .deb's programs
# (build/dist-deb-arm64), built once per run by the stage before this one
# or by release.sh itself, are checked there too, and the
# arm64 one gets its black-box smoke under qemu (arm64_smoke.sh), with
# this machine's libc6:arm64 and with bullseye's glibc 2.31.
# Then the proofs in a minimal Debian system (the debootstrap root of
# scripts/setup.sh, copied fresh for each): minroot.sh runs the portable
# linux-amd64 program there against the given zindled and an https
# stand-in, in bookworm's root and in bullseye's (glibc 2.31, the oldest
# the program is built for), and
# dpkg_root.sh installs each .deb with dpkg -i (the arm64 one in the same
# root with arm64 added to its dpkg, its programs run there under qemu).
# The minimal-root proofs need root (chroot) and fail otherwise. Last, wheel_test.py checks the wheels'
# files and RECORD hashes (the Windows wheel cannot be installed here).
#
# Usage: tests/release/run.sh <path-to-zindle> <path-to-zindled>
# The two must be the build folder's src/zindle and src/zindled/zindled.
# Needs node, verdaccio in node_modules, Claude Code in
# tests/hosts-interop/node_modules, python3 with venv, pipx, lintian and
# ruby, and build/roots (scripts/setup.sh makes them); installs nothing
# from the network and fails, never skips, when one is missing.
set -euo pipefail

if [ $# -ne 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  echo "usage: $0 <path-to-built-zindle> <path-to-built-zindled>" >&2
  exit 2
fi
zindle="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
zindled="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
build=$(dirname "$(dirname "$zindle")")
if [ "$zindled" != "$build/src/zindled/zindled" ]; then
  echo "release: $2 is not the zindled of ${build}'s build" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

for tool in node timeout python3 pipx lintian dpkg-deb ruby readelf qemu-aarch64-static; do
  command -v "$tool" >/dev/null || { echo "release: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$here/../hosts-interop/node_modules/.bin/claude" ] ||
  { echo "release: Claude Code is not installed in tests/hosts-interop/node_modules (run scripts/setup.sh)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] ||
  { echo "release: the proofs in a minimal Debian root need root (chroot): run this stage as root" >&2; exit 1; }
[ -f "$repo/build/roots/minbase.done" ] && [ -f "$repo/build/roots/debs.done" ] &&
  [ -f "$repo/build/roots/bullseye.done" ] && [ -f "$repo/build/roots/glibc-2.31-arm64.done" ] &&
  [ -f "$repo/build/roots/debs-arm64.done" ] ||
  { echo "release: build/roots (the minimal Debian root) is missing: run scripts/setup.sh as root" >&2; exit 1; }
[ -x "$here/node_modules/.bin/verdaccio" ] ||
  { echo "release: verdaccio is not installed in tests/release/node_modules (run scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for run in 1 2; do
  timeout 600 "$repo/scripts/release.sh" --from-build "$build" --out "$work/dist$run" >"$work/release$run.log" 2>&1 ||
    { cat "$work/release$run.log"; echo "release: scripts/release.sh failed" >&2; exit 1; }
done
if ! cmp -s "$work/dist1/SHA256SUMS" "$work/dist2/SHA256SUMS"; then
  diff "$work/dist1/SHA256SUMS" "$work/dist2/SHA256SUMS" || true
  echo "release: two runs on the same commit gave different assets" >&2
  exit 1
fi
echo "release: two runs gave the same $(wc -l <"$work/dist1/SHA256SUMS") checksums"

timeout 600 "$here/arm64_smoke.sh" "$repo/build/dist-arm64/src/zindle" "$zindled"
# Again on bullseye's glibc 2.31 for arm64, the oldest it is built for.
ZINDLE_QEMU="qemu-aarch64-static -L $repo/build/roots/glibc-2.31-arm64" \
  timeout 600 "$here/arm64_smoke.sh" "$repo/build/dist-arm64/src/zindle" "$zindled"

cd "$here"
ZINDLE_DIST="$work/dist1" timeout 900 node --test --test-concurrency=1 release.test.mjs

# The proofs in a minimal Debian root, each timed.
for root in minbase bullseye; do
  start=$SECONDS
  "$here/minroot.sh" "$repo/build/dist-amd64/src/zindle" "$zindled" "$root"
  echo "release: minroot.sh in $root took $((SECONDS - start))s"
done
version=$(sed -n 's/^project(zindle VERSION \([0-9][0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
for arch in amd64 arm64; do
  start=$SECONDS
  "$here/dpkg_root.sh" "$work/dist1/zindle_${version}_$arch.deb"
  echo "release: dpkg_root.sh of the $arch .deb took $((SECONDS - start))s"
done
python3 "$here/wheel_test.py" "$work/dist1"/zindle-*.whl
