#!/usr/bin/env bash
# Creates the project's virtual environment with CPython 3.13 (when missing) and
# installs the pinned build, test and lint dependencies into it. Safe to run again.
set -uo pipefail
venv=${1:-.venv}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

if ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
  py=$("$here/python313.sh") || exit 1
  echo "Creating $venv with $py"
  rm -rf "$venv"
  "$py" -m venv "$venv" || { echo "error: could not create the virtual environment $venv" >&2; exit 1; }
fi

echo "Installing pinned dependencies into $venv"
if ! "$venv/bin/python" -m pip install -q --disable-pip-version-check \
       -r "$root/requirements/build.txt" -r "$root/requirements/test.txt" \
       -r "$root/requirements/lint.txt" -r "$root/requirements/train.txt" \
       -r "$root/requirements/ray.txt" -r "$root/requirements/serve.txt" -r "$root/requirements/embed.txt"; then
  echo "error: installing the pinned dependencies (requirements/*.txt) failed; see pip's message above" >&2
  exit 1
fi
# LiteLLM's proxy pins versions the serve extra excludes: an environment of its own. The
# project builds without it; its tests are then skipped, saying why.
"$here/setup-litellm-venv.sh" "$root/.venv-litellm" ||
  echo "warning: .venv-litellm could not be made; the LiteLLM tests will be skipped" >&2
