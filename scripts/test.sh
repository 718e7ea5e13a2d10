#!/usr/bin/env bash
# Builds zindle and runs the whole test suite: a normal build, the same suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrent tests
# under ThreadSanitizer, and every fuzz target for a bounded time
# (ZINDLE_FUZZ_SECONDS, 20 by default), then the interoperability stages.
# Run ./scripts/setup.sh once before: it installs every dependency, the
# tests' npm packages included; no stage installs anything or reaches the
# network.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)

# Each stage says when it starts, in seconds since the run began.
step() { printf '\n== [%ss] %s\n' "$SECONDS" "$*"; }

step "style (clang-format)"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# The normal build carries no debug information (a quarter of its compile
# time); the sanitizer builds keep line tables for their reports.
step "normal build"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/ci -j"$jobs"
ctest --test-dir build/ci --output-on-failure -j"$jobs"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DZINDLE_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

step "ThreadSanitizer (concurrent code)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DZINDLE_SANITIZE=thread >/dev/null
tsan_targets=$(ctest --test-dir build/tsan -N -L concurrent | awk '/Test +#/ {print "zindle_" $3 "_tests"}')
if [ -n "$tsan_targets" ]; then
  # shellcheck disable=SC2086
  cmake --build build/tsan -j"$jobs" --target $tsan_targets
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan --output-on-failure -L concurrent -j"$jobs"
fi

step "fuzzing (libFuzzer under ASan + UBSan, ${ZINDLE_FUZZ_SECONDS:-20}s a target)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DZINDLE_BUILD_FUZZ=ON -DZINDLE_BUILD_TESTS=OFF -DZINDLE_SANITIZE=address,undefined >/dev/null
cmake --build build/fuzz -j"$jobs" --target fuzz
# libFuzzer runs on one core, so ZINDLE_FUZZ_JOBS targets (one a core by
# default) run at once, each for its full time; a target's line is printed
# when it ends, and the first failure stops the others and fails the stage
# with its log and the input that failed kept.
fuzz_one() {  # TARGET WORK: fuzz TARGET, its log and artifacts in WORK
  mkdir "$2/corpus"
  # New inputs go to the scratch folder; the seeds in the repository stay.
  # exec: the process id waited for is the fuzzer's own.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    exec "$1" -max_total_time="${ZINDLE_FUZZ_SECONDS:-20}" -print_final_stats=1 \
    -artifact_prefix="$2/" "$2/corpus" "fuzz/corpus/${1##*/fuzz_}" >"$2/log" 2>&1
}
declare -A fuzz_work=() fuzz_name=()  # by process id of a running target
fuzz_reap() {  # waits for one running target and reports it
  local pid status=0
  wait -n -p pid "${!fuzz_work[@]}" || status=$?
  local work=${fuzz_work[$pid]} name=${fuzz_name[$pid]}
  unset "fuzz_work[$pid]" "fuzz_name[$pid]"
  if [ "$status" -ne 0 ]; then
    for other in "${!fuzz_work[@]}"; do kill "$other" 2>/dev/null || true; done
    for other in "${!fuzz_work[@]}"; do wait "$other" 2>/dev/null || true; rm -rf "${fuzz_work[$other]}"; done
    cat "$work/log"
    echo "fuzz target $name failed; the input that failed is in $work"
    exit 1
  fi
  local runs cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/log" | tail -1)
  printf '%-14s %9s runs  %s\n' "$name" "$runs" "$cov"
  rm -rf "$work"
}
for target in $(find build/fuzz/fuzz -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort); do
  while [ ${#fuzz_work[@]} -ge "${ZINDLE_FUZZ_JOBS:-$jobs}" ]; do fuzz_reap; done
  work=$(mktemp -d)
  fuzz_one "$target" "$work" &
  fuzz_work[$!]=$work
  fuzz_name[$!]=${target##*/fuzz_}
done
while [ ${#fuzz_work[@]} -gt 0 ]; do fuzz_reap; done

# Every stage runs; one whose dependencies are missing fails (setup.sh
# installs them), so the suite cannot pass by leaving something out.
step "interoperability with a real MCP client"
tests/interop/run.sh build/ci/src/zindle

step "interoperability with the real MCP hosts (Claude Code, Codex, Gemini CLI and six more)"
tests/hosts-interop/run.sh build/ci/src/zindle

# Each portable program is built once per run (Release, the zindle target
# alone), and so are the arm64 .deb's zindle and zindled (cross-built
# against Debian's arm64 libraries); the release stage packages them and
# smoke-runs the arm64 ones under qemu.
step "portable release programs (libcurl and OpenSSL linked in; linux-amd64, linux-arm64) and the arm64 .deb's programs"
for arch in amd64 arm64; do
  /usr/bin/time -f "linux-$arch program: %U s user, %S s system, %e s wall" \
    scripts/release.sh --portable "$arch"
done
/usr/bin/time -f "arm64 .deb programs: %U s user, %S s system, %e s wall" scripts/release.sh --deb-arm64

step "release channels (archives, npm via a local registry, pip/pipx, .debs, qemu arm64 smoke, minimal Debian root, dpkg -i of both .debs)"
tests/release/run.sh build/ci/src/zindle build/ci/src/zindled/zindled

step "Windows (mingw-w64 build, tests under Wine)"
scripts/windows.sh build/ci/src/zindled/zindled
echo
echo "all test stages passed in ${SECONDS}s"
