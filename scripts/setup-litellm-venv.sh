#!/usr/bin/env bash
# Creates .venv-litellm: LiteLLM's proxy and skarvel's run-time dependencies, pinned with
# hashes (requirements/litellm.txt), for the integration's tests and benchmark. skarvel
# itself is taken from this checkout's build (tests put it on PYTHONPATH). Safe to run again.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
venv=${1:-$root/.venv-litellm}
stamp="$venv/.requirements"

if cmp -s "$root/requirements/litellm.txt" "$stamp" 2>/dev/null; then
  exit 0
fi
if ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
  py=$("$here/python313.sh") || exit 1
  rm -rf "$venv"
  "$py" -m venv "$venv" || { echo "error: could not create $venv" >&2; exit 1; }
fi
echo "Installing LiteLLM's proxy (pinned, hashed) into $venv"
if ! "$venv/bin/python" -m pip install -q --disable-pip-version-check --require-hashes \
       -r "$root/requirements/litellm.txt"; then
  echo "error: installing requirements/litellm.txt failed; see pip's message above" >&2
  exit 1
fi
cp "$root/requirements/litellm.txt" "$stamp"
