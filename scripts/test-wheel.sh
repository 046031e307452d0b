#!/usr/bin/env bash
# Installs the x86-64 wheel of `make wheels` into a fresh virtual environment (nothing of
# this worktree on its path) with the pinned test, training and Ray dependencies, and runs
# the Python tests against it from the source tree's tests/python.
# Environment: VENV (the project's environment, only for finding CPython 3.13).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/wheels
fresh=$out/venv-x86_64
cd "$root" || exit 1
wheel=$(ls "$out"/dist/*manylinux_2_28_x86_64.whl 2>/dev/null | head -1)
[ -n "$wheel" ] || { echo "error: no x86-64 wheel in $out/dist; run 'make wheels' first" >&2; exit 1; }
py=$("$root/scripts/python313.sh") || exit 1
rm -rf "$fresh"
"$py" -m venv "$fresh" || { echo "error: could not create $fresh" >&2; exit 1; }
echo "Installing $(basename "$wheel") into a fresh environment ($fresh)"
"$fresh/bin/python" -m pip install -q --disable-pip-version-check "$wheel" \
  -r requirements/test.txt -r requirements/train.txt -r requirements/ray.txt -r requirements/serve.txt -r requirements/embed.txt ||
  { echo "error: installing the wheel and the test dependencies failed" >&2; exit 1; }
# From a folder outside the source tree's python/, so that `import skarvel` and the
# extension can only come from the installed wheel.
"$fresh/bin/python" - <<'PY' || exit 1
import pathlib, skarvel, skarvel_core_ext
for m in (skarvel, skarvel_core_ext):
    assert "site-packages" in pathlib.Path(m.__file__).parts, m.__file__
print("testing", skarvel_core_ext.__file__)
PY
"$fresh/bin/python" -m pytest -q -o cache_dir="$out/pytest-cache" tests/python
