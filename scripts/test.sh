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
for target in $(find build/fuzz/fuzz -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort); do
  name=${target##*/fuzz_}
  work=$(mktemp -d)
  mkdir "$work/corpus"
  # New inputs go to the scratch folder; the seeds in the repository stay.
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$target" -max_total_time="${ZINDLE_FUZZ_SECONDS:-20}" -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$name" >"$work/log" 2>&1; then
    cat "$work/log"
    echo "fuzz target $name failed; the input that failed is in $work"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/log" | tail -1)
  printf '%-14s %9s runs  %s\n' "$name" "$runs" "$cov"
  rm -rf "$work"
done

# Every stage runs; one whose dependencies are missing fails (setup.sh
# installs them), so the suite cannot pass by leaving something out.
step "interoperability with a real MCP client"
tests/interop/run.sh build/ci/src/zindle

step "interoperability with the real MCP hosts (Claude Code, Codex, Gemini CLI and six more)"
tests/hosts-interop/run.sh build/ci/src/zindle

# Each portable program is built once per run (Release, the zindle target
# alone); the release stage packages them and smoke-runs the arm64 one
# under qemu.
step "portable release programs (libcurl and OpenSSL linked in; linux-amd64, linux-arm64)"
for arch in amd64 arm64; do
  /usr/bin/time -f "linux-$arch program: %U s user, %S s system, %e s wall" \
    scripts/release.sh --portable "$arch"
done

step "release channels (archives, npm via a local registry, pip/pipx, .deb)"
tests/release/run.sh build/ci/src/zindle build/ci/src/zindled/zindled

step "Windows (mingw-w64 build, tests under Wine)"
scripts/windows.sh build/ci/src/zindled/zindled
echo
echo "all test stages passed in ${SECONDS}s"
