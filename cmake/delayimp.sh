#!/usr/bin/env bash
# Makes delay-import libraries for system DLLs that zindle.exe needs only
# on some paths (sockets, certificates, the shell, COM, BCrypt), so that
# Windows loads each DLL at the first call into it instead of at start:
# every run pays for loading kernel32 alone, and `--version` stays close to
# a C program's start. GNU ld for PE has no --delayload; binutils' dlltool
# makes the delay-import library (-y) from a list of the DLL's functions,
# and the C runtime's __delayLoadHelper2 (libmingwex) loads at first call.
#
#   cmake/delayimp.sh TRIPLE OUTDIR DLL...
#
# OUTDIR/lib<DLL>.a replaces the toolchain's import library of that name
# (the build puts OUTDIR first on the library path): the DLL's functions
# from a delay-import library, plus the static helpers the toolchain's
# library holds beside its import stubs (ws2_32's in6addr helpers).
# Data exports are left out: a delay-import cannot hold data, and a use of
# one then fails at link time instead of at run time.
set -euo pipefail
triple=$1 out=$2
shift 2
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for dll in "$@"; do
  lib=$("$triple-gcc" -print-file-name="lib$dll.a")
  [ -f "$lib" ] || { echo "delayimp: no lib$dll.a in the toolchain" >&2; exit 1; }
  {
    echo "LIBRARY $dll.dll"
    echo "EXPORTS"
    "$triple-nm" -g "$lib" 2>/dev/null | awk '
      $2 == "T" { code[$3] = 1 }
      $2 == "I" && $3 ~ /^__imp_/ { name = substr($3, 7); imp[name] = 1 }
      END { for (n in imp) if (n in code) print "  " n }' | sort
  } >"$work/$dll.def"
  rm -f "$work/$dll.a" "$out/lib$dll.a.new"
  "$triple-dlltool" -d "$work/$dll.def" -y "$work/$dll.a" -D "$dll.dll"
  # The members that are not import stubs (lib64_lib<dll>_a-*.o).
  mkdir "$work/$dll"
  members=$("$triple-ar" t "$lib" | grep -v "^lib${dll}[ths][0-9]*\.o$" || true)
  cp "$work/$dll.a" "$out/lib$dll.a.new"
  if [ -n "$members" ]; then
    # shellcheck disable=SC2086
    (cd "$work/$dll" && "$triple-ar" x "$lib" $members)
    # shellcheck disable=SC2086
    (cd "$work/$dll" && "$triple-ar" q "$out/lib$dll.a.new" $members)
  fi
  "$triple-ranlib" "$out/lib$dll.a.new"
  mv "$out/lib$dll.a.new" "$out/lib$dll.a"
done
