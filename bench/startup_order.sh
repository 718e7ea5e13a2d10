#!/usr/bin/env bash
# Writes src/startup-order.ld, the list of code sections that a start of the
# portable program runs (`zindle --version`: the loader's hand-over, the
# static initialisers, building the command tree, the exit), which the
# portable link places together at the head of the code. Spread over the
# 5 MB of code they cost one page fault per 64 KiB window they touch (about
# 18 a start); together, two.
#
# Usage: bench/startup_order.sh [BUILD_DIR]   (build/dist-amd64 by default:
#        scripts/release.sh --portable amd64 builds it)
#
# It links the program again with a link map, runs it once under
# valgrind's callgrind, and names the input section of every function that
# ran: `.text.<symbol>` for our code and the C++ runtime (each function in a
# section of its own), the whole small object for the start files and
# OpenSSL's processor probe, which runs at start. A list that has fallen
# behind the code costs only locality: a name that no longer exists matches
# nothing, and a new function is placed with the rest of the code. Run it
# again after the start-up path changes (the command tree, the globals).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/dist-amd64}
out=src/startup-order.ld
for tool in valgrind callgrind_annotate ninja nm python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
[ -f "$dir/build.ninja" ] || { echo "$dir is not a build folder (scripts/release.sh --portable amd64)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
link=$(ninja -C "$dir" -t commands src/zindle | tail -1)
case $link in *" -o src/zindle "*) ;; *) echo "no link command of src/zindle in $dir" >&2; exit 1 ;; esac
(cd "$dir" && bash -c "${link/ -o src\/zindle / -o $work/zindle -Wl,-Map=$work/zindle.map }")
valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.out" "$work/zindle" --version >/dev/null
callgrind_annotate --threshold=100 "$work/cg.out" >"$work/ran.txt"
nm "$work/zindle" >"$work/symbols.txt"

python3 - "$work" "$out" <<'PY'
import bisect, re, sys
work, out = sys.argv[1:]
program = work + "/zindle"

# Input code sections from the link map: (start, size, section, object).
sections, pending, started = [], None, False
for line in open(work + "/zindle.map", errors="replace"):
    if line.startswith("Linker script and memory map"):
        started = True
        continue
    if not started:
        continue
    m = re.match(r"^ (\.text\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)
    if m:
        sections.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1), m.group(4)))
        pending = None
        continue
    m = re.match(r"^ (\.text\S*)\s*$", line)
    if m:
        pending = m.group(1)
        continue
    m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)
    if m and pending:
        sections.append((int(m.group(1), 16), int(m.group(2), 16), pending, m.group(3)))
    pending = None
sections.sort()
starts = [s[0] for s in sections]

addresses = {}
for line in open(work + "/symbols.txt"):
    fields = line.split()
    if len(fields) == 3:
        addresses.setdefault(fields[2], int(fields[0], 16))

# Functions of the program that ran, in callgrind's order (most work first).
ran = ["_start"]  # the program's entry, before callgrind names anything
for line in open(work + "/ran.txt"):
    m = re.match(r"^\s*[0-9,]+ \([^)]*\)\s+\?\?\?:(\S+) \[(.*)\]$", line.rstrip())
    if m and m.group(2) == program:
        ran.append(m.group(1))

generic = {".text", ".text.unlikely", ".text.startup", ".text.exit", ".text.hot"}
patterns = []
for name in ran:
    name = re.sub(r"'\d+$", "", name)
    address = int(name, 16) if name.startswith("0x") else addresses.get(name)
    if address is None:
        continue
    i = bisect.bisect_right(starts, address) - 1
    if i < 0 or address >= sections[i][0] + sections[i][1]:
        continue
    _, _, section, obj = sections[i]
    if section in generic:
        # The linker's own script already groups the static initialisers
        # (.text.startup) and the rest; a whole object is named only when it
        # is small: the start files, OpenSSL's processor probe.
        if section != ".text" or sections[i][1] > 8192:
            continue
        obj = obj.rsplit("/", 1)[-1]
        m = re.match(r"^(lib[^()]+\.a)\(([^()]+)\)$", obj)
        pattern = "*%s:%s(.text)" % m.groups() if m else "*%s(.text)" % obj
    else:
        pattern = "*(%s)" % section
    if pattern not in patterns:
        patterns.append(pattern)

with open(out, "w") as f:
    f.write("/* Written by bench/startup_order.sh: the code that a start of the\n"
            "   portable program runs, placed together at the head of its code\n"
            "   (src/CMakeLists.txt). Added to the linker's own script. */\n")
    f.write("SECTIONS\n{\n  .text.startup_order :\n  {\n")
    for pattern in patterns:
        f.write("    %s\n" % pattern)
    f.write("  }\n}\nINSERT BEFORE .text;\n")
print("%s: %d sections" % (out, len(patterns)))
PY
