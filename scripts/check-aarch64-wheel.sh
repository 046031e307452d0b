#!/usr/bin/env bash
# Loads the aarch64 wheel's extension under qemu-user with an aarch64 CPython 3.13 and
# checks that it routes exactly like the x86-64 wheel (scripts/wheel_smoke.py: the
# example checkpoints in JSON and MessagePack, fixed queries, three cost biases).
#
# The interpreter is Debian 13 (trixie)'s python3.13-minimal for arm64 with the few
# packages it needs, fetched by apt with a private package list and cache under
# build/aarch64-python (the system's apt sources and state are not touched), verified
# against Debian's archive keyring, and unpacked there, never installed.
# Environment: VENV (the project's environment).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${VENV:-$root/.venv}
here=$root/build/aarch64-python
out=$root/build/wheels
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
packages=(python3.13-minimal libpython3.13-minimal libc6 libgcc-s1 libexpat1 zlib1g)
cd "$root" || exit 1
"$root/scripts/ensure-aarch64-cross.sh" || exit 1
wheel=$(ls "$out"/dist/*manylinux_2_28_aarch64.whl 2>/dev/null | head -1)
[ -n "$wheel" ] || { echo "error: no aarch64 wheel in $out/dist; run 'make wheels' first" >&2; exit 1; }
[ -f "$keyring" ] || { echo "error: $keyring is missing; run 'apt-get install debian-archive-keyring'" >&2; exit 1; }

python=$here/sysroot/usr/bin/python3.13
if [ ! -x "$python" ]; then
  echo "Fetching Debian 13's aarch64 CPython 3.13 into $here"
  mkdir -p "$here/apt/lists/partial" "$here/apt/cache/archives/partial" "$here/debs"
  echo "deb [arch=arm64 signed-by=$keyring] http://deb.debian.org/debian trixie main" \
    >"$here/apt/sources.list"
  apt=(-o Dir::Etc::SourceList="$here/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
       -o Dir::State::Lists="$here/apt/lists" -o Dir::Cache="$here/apt/cache"
       -o Dir::State::status=/dev/null -o APT::Architecture=arm64 -o APT::Architectures::=arm64
       -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  { apt-get "${apt[@]}" update && (cd "$here/debs" && apt-get "${apt[@]}" download "${packages[@]}"); } \
    >"$here/fetch.log" 2>&1 ||
    { cat "$here/fetch.log" >&2; echo "error: fetching ${packages[*]} (arm64, trixie) failed" >&2; exit 1; }
  rm -rf "$here/sysroot" && mkdir -p "$here/sysroot"
  for deb in "$here"/debs/*.deb; do dpkg-deb -x "$deb" "$here/sysroot" || exit 1; done
  ln -sfn usr/lib "$here/sysroot/lib"  # the loader's path, which base-files would link
fi

rm -rf "$here/wheel" && mkdir -p "$here/wheel"
"$venv/bin/python" -m zipfile -e "$wheel" "$here/wheel" || exit 1
x86=$out/venv-x86_64/lib/python3.13/site-packages
[ -d "$x86" ] || { echo "error: the x86-64 wheel's test environment is missing; run 'make wheels'" >&2; exit 1; }
checkpoints=(examples/checkpoint.json examples/checkpoint.msgpack)
qemu-aarch64 -L "$here/sysroot" "$python" scripts/wheel_smoke.py "$here/wheel" "${checkpoints[@]}" \
  >"$here/routes-aarch64.txt" || { echo "error: the aarch64 extension failed under qemu" >&2; exit 1; }
"$venv/bin/python" scripts/wheel_smoke.py "$x86" "${checkpoints[@]}" >"$here/routes-x86_64.txt" || exit 1
if ! cmp -s "$here/routes-aarch64.txt" "$here/routes-x86_64.txt"; then
  diff "$here/routes-x86_64.txt" "$here/routes-aarch64.txt" | head -5 >&2
  echo "error: the aarch64 wheel routes differently from the x86-64 wheel" >&2
  exit 1
fi
echo "aarch64 wheel: imported by Debian 13's CPython $(qemu-aarch64 -L "$here/sysroot" "$python" -c \
  'import platform; print(platform.python_version(), platform.machine())') under qemu;" \
  "$(wc -l <"$here/routes-aarch64.txt") routes identical to the x86-64 wheel's"
