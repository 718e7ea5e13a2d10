#!/usr/bin/env bash
# Builds zindle and runs the whole test suite: a normal build, the same suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrent
# tests under ThreadSanitizer. Run ./scripts/setup.sh once before.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n== %s\n' "$*"; }

step "style (clang-format)"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

step "normal build"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/ci -j"$jobs"
ctest --test-dir build/ci --output-on-failure -j"$jobs"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZINDLE_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

step "ThreadSanitizer (concurrent code)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZINDLE_SANITIZE=thread >/dev/null
tsan_targets=$(ctest --test-dir build/tsan -N -L concurrent | awk '/Test +#/ {print "zindle_" $3 "_tests"}')
if [ -n "$tsan_targets" ]; then
  # shellcheck disable=SC2086
  cmake --build build/tsan -j"$jobs" --target $tsan_targets
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan --output-on-failure -L concurrent -j"$jobs"
fi

if [ -x tests/interop/run.sh ]; then
  step "interoperability with a real MCP client"
  tests/interop/run.sh build/ci/src/zindle
fi

if [ -x tests/hosts-interop/run.sh ]; then
  step "interoperability with the real MCP hosts (Claude Code, Codex, Gemini CLI)"
  tests/hosts-interop/run.sh build/ci/src/zindle
fi
echo
echo "all test stages passed"
