#!/usr/bin/env bash
# Prints the path of a working CPython 3.13 interpreter, or explains what is missing.
# A pyenv shim named python3.13 may exist without 3.13 being the active version, so
# every candidate is asked to run before it is accepted.
set -u
try() { [ -n "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1 && { echo "$1"; exit 0; }; }
try "${PYTHON313:-}"
try "$(command -v python3.13 2>/dev/null)"
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
for p in $(ls -d "$root"/versions/3.13*/bin/python3.13 2>/dev/null | sort -V -r); do try "$p"; done
for p in /usr/bin/python3.13 /usr/local/bin/python3.13; do try "$p"; done
echo "error: CPython 3.13 was not found (tried \$PYTHON313, python3.13 on PATH and pyenv's versions)." >&2
echo "       Install it (for example 'pyenv install 3.13') or set PYTHON313=/path/to/python3.13." >&2
exit 1
