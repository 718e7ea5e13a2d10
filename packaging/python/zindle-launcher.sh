#!/bin/sh
# Starts the zindle program that this wheel installed into site-packages
# (pip, pipx and uv put this file in the environment's bin folder). The
# program replaces this shell, so nothing stays in between; running from
# site-packages is how `zindle upgrade` knows how it was installed.
self=$(readlink -f "$0" 2>/dev/null || printf '%s' "$0")
env=${self%/*}/..
for program in "$env"/lib/python3*/site-packages/zindle/bin/zindle \
  "$env"/lib/python3*/dist-packages/zindle/bin/zindle; do
  [ -x "$program" ] && exec "$program" "$@"
done
echo "Error: the zindle program is missing from $env/lib (install zindle again)" >&2
exit 1
