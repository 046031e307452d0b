#!/usr/bin/env bash
# Builds the C++ core and its GoogleTest tests for aarch64 with Debian's cross compiler
# and runs them under qemu-user (make test-aarch64). Among them, test_golden checks that
# the aarch64 build reproduces the golden table written by the x86-64 build bit for bit.
#   scripts/test-aarch64.sh [GTEST_FILTER]   runs only the matching tests of each program
# Environment: VENV (the project's virtual environment, for cmake, ninja and the
# header-only dependencies), BUILD (default build/aarch64).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${VENV:-$root/.venv}
build=${BUILD:-$root/build/aarch64}
filter=${1:-}
toolchain=$root/cmake/toolchains/aarch64-linux-gnu.cmake
cd "$root" || exit 1
"$root/scripts/ensure-aarch64-cross.sh" || exit 1

start=$(date +%s)
# GoogleTest compiled for aarch64 from Debian's sources, once per build folder.
gtest=$build/gtest-install
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "Building GoogleTest for aarch64"
  { "$venv/bin/cmake" -S /usr/src/googletest -B "$build/gtest" -G Ninja \
      -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest" &&
    "$venv/bin/cmake" --build "$build/gtest" &&
    "$venv/bin/cmake" --install "$build/gtest"; } >"$build.gtest.log" 2>&1 ||
    { cat "$build.gtest.log" >&2; echo "error: building GoogleTest for aarch64 failed" >&2; exit 1; }
fi

"$venv/bin/cmake" -S . -B "$build/core" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGTest_DIR="$gtest/lib/cmake/GTest" \
  -DSKARVEL_BUILD_TESTS=ON -DSKARVEL_BUILD_MODULE=OFF -DSKARVEL_WERROR=ON \
  -DPython_EXECUTABLE="$venv/bin/python" >/dev/null ||
  { echo "error: configuring the aarch64 build failed" >&2; exit 1; }
"$venv/bin/cmake" --build "$build/core" || { echo "error: the aarch64 build failed" >&2; exit 1; }
built=$(date +%s)

# Each test program runs once, all its tests in one emulated process (ctest would start
# one per test, about 25 times slower under qemu); two programs at a time.
mapfile -t programs < <(find "$build/core/tests/cpp" -maxdepth 1 -type f -name 'test_*' \
  -perm -u+x | sort)
[ ${#programs[@]} -gt 0 ] || { echo "error: no test programs in $build/core/tests/cpp" >&2; exit 1; }
logs=$build/logs
rm -rf "$logs" && mkdir -p "$logs"
echo "Running ${#programs[@]} aarch64 test programs under qemu-aarch64"
printf '%s\n' "${programs[@]}" | xargs -P 2 -I{} sh -c \
  'cd "$(dirname "$1")" && qemu-aarch64 -L /usr/aarch64-linux-gnu "$1" --gtest_brief=1 \
     ${2:+--gtest_filter="$2"} >"$3/$(basename "$1").log" 2>&1; echo $? >"$3/$(basename "$1").rc"' \
  _ {} "$filter" "$logs"
# A processor without the dot-product instructions (Cortex-A72: Graviton 1, Raspberry
# Pi 4) has no neon level: detection and the baseline's golden table once more there.
(cd "$build/core/tests/cpp" &&
  qemu-aarch64 -cpu cortex-a72 -L /usr/aarch64-linux-gnu ./test_distance --gtest_brief=1 \
    --gtest_filter='Capabilities.*' >"$logs/cortex-a72.log" 2>&1 &&
  qemu-aarch64 -cpu cortex-a72 -L /usr/aarch64-linux-gnu ./test_golden --gtest_brief=1 \
    >>"$logs/cortex-a72.log" 2>&1) ||
  { cat "$logs/cortex-a72.log" >&2; echo "error: the tests failed on an emulated Cortex-A72" >&2; exit 1; }
done_at=$(date +%s)

status=0
ran=0
skipped=0
for p in "${programs[@]}"; do
  name=$(basename "$p")
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo 1)
  n=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$logs/$name.log")
  s=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}[.,].*/\1/p' "$logs/$name.log")
  ran=$((ran + ${n:-0}))
  skipped=$((skipped + ${s:-0}))
  if [ "$rc" != 0 ] || [ -z "$n" ]; then
    cat "$logs/$name.log" >&2
    echo "error: $name failed under qemu-aarch64 (exit status $rc)" >&2
    status=1
  fi
done
echo "aarch64: $ran tests ran ($((ran - skipped)) run here, $skipped skipped: levels this build lacks)" \
  "in ${#programs[@]} programs; build $((built - start)) s, tests under qemu $((done_at - built)) s"
exit $status
