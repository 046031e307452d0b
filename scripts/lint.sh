#!/usr/bin/env bash
# Formatter and linters of the project.
#   scripts/lint.sh check   fails on any difference or finding (make lint)
#   scripts/lint.sh fix     rewrites the sources in place (make format)
# clang-format covers every C++ source; ruff every Python file (configured in
# pyproject.toml); mypy --strict the package python/skarvel (pyproject.toml), reading the
# extension's types from the reviewed stub so that no build is needed; clang-tidy
# (.clang-tidy) only src/, to keep the test command fast, reading the compile database of
# a configure-only build in build/lint.
set -uo pipefail
mode=${1:-check}
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${VENV:-$root/.venv}
cd "$root" || exit 1

mapfile -t cpp < <(find src tests fuzz bench -name '*.cpp' -o -name '*.hpp' | sort)
status=0
step() {  # step NAME COMMAND...: runs one tool, reporting its name when it fails
  local name=$1
  shift
  "$@" || { echo "error: $name found problems, listed above ('make format' rewrites formatting)" >&2; status=1; }
}

if [ "$mode" = fix ]; then
  # Every rewrite runs even when ruff leaves findings it cannot fix; those are listed.
  "$venv/bin/clang-format" -i "${cpp[@]}" || status=1
  "$venv/bin/ruff" check --fix --quiet . || status=1
  "$venv/bin/ruff" format --quiet . || status=1
  exit $status
fi

step clang-format "$venv/bin/clang-format" --dry-run --Werror "${cpp[@]}"
step "ruff check" "$venv/bin/ruff" check --quiet .
step "ruff format" "$venv/bin/ruff" format --check --quiet .

mkdir -p build/lint/stubs
cp tests/python/extension/stubs/skarvel_core_ext.pyi.ref build/lint/stubs/skarvel_core_ext.pyi
step mypy env MYPYPATH="$root/build/lint/stubs" "$venv/bin/mypy" --no-error-summary --cache-dir build/lint/mypy-cache

mkdir -p build
if ! "$venv/bin/cmake" -S . -B build/lint -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DSKARVEL_BUILD_MODULE=ON -DSKARVEL_BUILD_TESTS=OFF \
      -DPython_EXECUTABLE="$venv/bin/python" >build/lint.log 2>&1; then
  cat build/lint.log >&2
  echo "error: configuring build/lint for clang-tidy failed" >&2
  exit 1
fi
# Two files at a time: the machine's cores are shared with the builds.
step clang-tidy "$venv/bin/python" "$venv/bin/run-clang-tidy.py" -p build/lint \
  -clang-tidy-binary "$venv/bin/clang-tidy" -j 2 -quiet -hide-progress -source-filter "^$root/src/"
exit $status
