#!/usr/bin/env bash
# What `zindle --version` costs to start, beside a C program that does
# nothing: hyperfine (wall clock, user and system time) over the programs
# in one run, then each program's page faults (perf stat) and, with
# --faults, where the portable one's faults land (the sections of the
# program, its libraries, anonymous memory).
#
# Usage: bench/startup.sh [--faults] PROGRAM...   (each run as PROGRAM --version)
#   RUNS=300 WARMUP=20 by default. Typically:
#   bench/startup.sh build/release/src/zindle build/dist-amd64/src/zindle
#
# Wall-clock figures are only comparable within one run, and only on a
# quiet machine: the load average is printed before and after. The page
# fault counts do not depend on the load. The start-up budget is 2x the
# C program's time (ARCHITECTURE.md, Start-up cost).
set -euo pipefail
runs=${RUNS:-300}
warmup=${WARMUP:-20}
faults=0
if [ "${1:-}" = --faults ]; then
  faults=1
  shift
fi
[ $# -gt 0 ] || { echo "usage: $0 [--faults] PROGRAM..." >&2; exit 2; }
for tool in hyperfine perf gcc; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'int main(void) { return 0; }\n' >"$work/noop.c"
gcc -O2 -o "$work/noop" "$work/noop.c"

commands=("$work/noop")
for program in "$@"; do
  [ -x "$program" ] || { echo "$program is not an executable" >&2; exit 1; }
  commands+=("$(realpath "$program") --version")
done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine -N -w "$warmup" -r "$runs" "${commands[@]}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "minor page faults (mean of 100 runs):"
for command in "${commands[@]}"; do
  # shellcheck disable=SC2086
  count=$(perf stat -r 100 -x, -e minor-faults $command 2>&1 >/dev/null | awk -F, '{print $1}')
  printf '  %6s  %s\n' "$count" "$command"
done

[ "$faults" = 1 ] || exit 0
# Where one run's faults land: each fault's data address against the
# mappings of the run, and within the program against its sections.
for program in "$@"; do
  echo
  echo "page faults of one run of $program --version, by where they land:"
  perf record -q -e page-faults -c 1 -d -o "$work/faults.data" "$program" --version >/dev/null 2>&1
  perf script -i "$work/faults.data" --show-mmap-events -F addr,dso 2>/dev/null |
    python3 -c '
import re, subprocess, sys, collections
program = sys.argv[1]
sections = []
for line in subprocess.run(["readelf", "-SW", program], capture_output=True, text=True).stdout.splitlines():
    m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
    if m and int(m.group(2), 16):
        sections.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1)))
base, counts = None, collections.Counter()
for line in sys.stdin:
    if "PERF_RECORD_MMAP" in line:
        m = re.search(r"\[(0x[0-9a-f]+)\((0x[0-9a-f]+)\) @ (0x[0-9a-f]+|0) .*\]: \S+ (\S+)", line)
        if m and base is None and m.group(4) == program:
            base = int(m.group(1), 16) - int(m.group(3), 16)
        continue
    fields = line.split()
    if not fields:
        continue
    address = int(fields[0], 16)
    where = re.findall(r"\(([^()]*)\)", line)
    where = where[-1] if where else "?"
    if base is not None and where == program:
        offset = address - base
        where = "program " + next((n for a, s, n in sections if a <= offset < a + s), "(headers)")
    counts[where] += 1
for where, n in counts.most_common():
    print("  %5d  %s" % (n, where))
print("  %5d  in all" % sum(counts.values()))
' "$(realpath "$program")"
done
