#!/usr/bin/env bash
# Builds zindle.exe for Windows on x86-64 with Debian's mingw-w64 and runs
# the client's Windows test programs under Wine:
#
#   1. the static C libraries from Debian's sources (scripts/windows-deps.sh,
#      built once per Debian version and reused);
#   2. zindle.exe and the test programs (build/win, git-ignored);
#   3. zindle.exe checked to need no DLL beyond the system's;
#   4. the test programs and a few runs of zindle.exe under Wine, in a
#      private Wine prefix (build/win/wineprefix), each with a time limit;
#   5. black-box runs of zindle.exe under Wine against the native zindled
#      on 127.0.0.1 (tests/windows/blackbox.sh).
#
#   scripts/windows.sh [ZINDLED]   (default: build/ci/src/zindled/zindled)
#
# Run ./scripts/setup.sh once before (it fetches the libraries' sources;
# nothing here reaches the network). zindled stays a Linux program: pass
# the native build's. WIN_TEST_SECONDS bounds each test program (180 by
# default).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
build=build/win
limit=${WIN_TEST_SECONDS:-180}
zindled=${1:-build/ci/src/zindled/zindled}
[ -x "$zindled" ] || { echo "windows: no native zindled at $zindled (build it first)" >&2; exit 2; }
step() { printf '\n== windows [%ss] %s\n' "$SECONDS" "$*"; }

step "third-party libraries from Debian's sources"
prefix=$(scripts/windows-deps.sh build | tail -1)

step "zindle.exe and the test programs"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
nice -n 10 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DZINDLE_WIN_DEPS="$prefix" \
  "${launcher[@]}" >/dev/null
tests=$(cd "$build" && ninja -t targets all | sed -n 's/^\(zindle_[a-z]*_tests\): .*/\1/p' | sort -u)
# shellcheck disable=SC2086
nice -n 10 cmake --build "$build" -j"$jobs" --target zindle $tests

step "zindle.exe links no DLL beyond the system's"
exe="$build/src/zindle.exe"
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "$dlls" | tr '\n' ' '
echo
system_dlls='^(kernel32|advapi32|bcrypt|crypt32|secur32|shell32|ole32|user32|ws2_32|winmm|msvcrt|normaliz|iphlpapi|api-ms-win-[a-z0-9-]+)\.dll$'
if echo "$dlls" | grep -Ev "$system_dlls"; then
  echo "zindle.exe needs a DLL that Windows does not have (above)" >&2
  exit 1
fi

step "tests under Wine"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(dpkg -L wine64 | grep '/wine64$' | head -1)
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all
# No Mono or Gecko prompt: a console program needs neither.
export WINEDLLOVERRIDES="mscoree=;mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 300 "$wine" wineboot --init >/dev/null 2>&1
fi
failed=0
run() {  # run NAME COMMAND...: one bounded run, its output kept on failure
  local name=$1 log
  shift
  log=$(mktemp)
  local t0=$SECONDS
  if timeout "$limit" "$@" >"$log" 2>&1 </dev/null; then
    printf '%-28s passed in %ss\n' "$name" "$((SECONDS - t0))"
    grep -E '^\[  SKIPPED \]' "$log" | sed 's/^/    /' || true
  else
    printf '%-28s FAILED (status %s)\n' "$name" "$?"
    tail -60 "$log"
    failed=1
  fi
  rm -f "$log"
}
for t in $tests; do
  bin=$(find "$build/tests" -name "$t.exe" | head -1)
  run "$t" "$wine" "$bin" --gtest_brief=1
done

step "zindle.exe under Wine"
version=$(timeout 60 "$wine" "$exe" --version </dev/null | tr -d '\r')
echo "$version"
[ "$version" = "zindle, version $(sed -n 's/^project(zindle VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ] ||
  { echo "unexpected --version output" >&2; failed=1; }
run "zindle.exe --help" "$wine" "$exe" --help

step "zindle.exe under Wine against zindled"
# The black-box runs have a prefix of their own, whose Windows user has a
# profile folder that is not ASCII (C:\users\Zoë Ørsted): Wine names the
# profile folder once, after the Unix user name when the prefix is made.
profile_user="Zoë Ørsted"
profile_prefix="$PWD/$build/wineprefix-profile"
if [ ! -f "$profile_prefix/system.reg" ] || [ ! -d "$profile_prefix/drive_c/users/$profile_user" ]; then
  rm -rf "$profile_prefix"
  WINEPREFIX="$profile_prefix" USER="$profile_user" LOGNAME="$profile_user" \
    timeout 300 "$wine" wineboot --init >/dev/null 2>&1
fi
# The Windows test program lends the black-box runs its helpers: the sender
# of console events and the stand-in Claude.exe.
WINEPREFIX="$profile_prefix" ZINDLE_WINDOWS_TESTS="$build/tests/windows/zindle_windows_tests.exe" \
  limit=600 run "black-box runs" tests/windows/blackbox.sh "$exe" "$zindled" "$wine"

"${wine%/*}/wineserver" -k 2>/dev/null || true
if [ "$failed" -ne 0 ]; then
  echo "windows: some checks failed" >&2
  exit 1
fi
echo "windows: all checks passed in ${SECONDS}s"
