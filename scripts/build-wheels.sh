#!/usr/bin/env bash
# Builds the manylinux_2_28 wheels for x86-64 and aarch64 (make wheels) with Zig's
# toolchain from PyPI (requirements/wheels.txt), which targets glibc 2.28 exactly and
# links its own C++ runtime statically, so the extension needs nothing newer than glibc
# 2.28 (RHEL 8 and its rebuilds, Debian 11, Ubuntu 20.04 and later). auditwheel checks
# each wheel against the manylinux_2_28 policy; `wheel tags` gives it that tag.
#
# The aarch64 wheel is cross-built: its extension is compiled against this interpreter's
# CPython 3.13 headers (on Linux their only architecture-dependent file, pyconfig.h,
# differs between x86-64 and aarch64 in nothing the extension's ABI depends on: both are
# LP64, little-endian, with the same type sizes), named with the aarch64 suffix, and its
# type stub is the one the x86-64 build generated.
#   out/       build/wheels/dist (the two wheels)
# Environment: VENV (the project's virtual environment).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${VENV:-$root/.venv}
out=$root/build/wheels
py=$venv/bin/python
cd "$root" || exit 1
rm -rf "$out/dist" "$out/raw"
mkdir -p "$out/dist" "$out/raw"

# Wrappers that run Zig's compiler and archiver for one target (Zig takes the target as
# an argument; CMake wants one program per tool).
wrappers() {  # wrappers ARCH -> prints the folder
  local arch=$1 dir=$out/zig-$1
  mkdir -p "$dir"
  for tool in cc c++; do
    printf '#!/bin/sh\nexec "%s" -m ziglang %s -target %s-linux-gnu.2.28 "$@"\n' \
      "$py" "$tool" "$arch" >"$dir/$tool"
  done
  for tool in ar ranlib; do
    printf '#!/bin/sh\nexec "%s" -m ziglang %s "$@"\n' "$py" "$tool" >"$dir/$tool"
  done
  chmod +x "$dir"/*
  echo "$dir"
}

# auditwheel show names the most compatible policy the wheel's symbols and libraries
# allow; anything up to manylinux_2_28 is what the tag promises.
check() {  # check WHEEL
  local show policy minor
  show=$("$venv/bin/auditwheel" show "$1" 2>&1) || { echo "$show" >&2; return 1; }
  policy=$(echo "$show" | tr '\n' ' ' | grep -o 'platform tag: *"manylinux_2_[0-9]*_[a-z0-9_]*"' |
    grep -o 'manylinux_2_[0-9]*_[a-z0-9_]*')
  minor=$(echo "$policy" | sed -n 's/^manylinux_2_\([0-9]*\)_.*/\1/p')
  if [ -z "$minor" ] || [ "$minor" -gt 28 ]; then
    echo "$show" >&2
    echo "error: $(basename "$1") does not meet manylinux_2_28" >&2
    return 1
  fi
  echo "$policy"
}

build() {  # build ARCH [extra pip arguments...]
  local arch=$1
  shift
  echo "Building the $arch wheel (zig c++, glibc 2.28)"
  SKARVEL_ZIG_WRAPPERS=$(wrappers "$arch") SKARVEL_ZIG_PROCESSOR=$arch \
    "$py" -m pip wheel . -q --disable-pip-version-check --no-build-isolation --no-deps \
    -w "$out/raw/$arch" -C build-dir="$out/build-$arch" \
    -C cmake.define.CMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/zig.cmake" \
    -C cmake.define.SKARVEL_WERROR=ON "$@" >"$out/$arch.log" 2>&1 ||
    { tail -40 "$out/$arch.log" >&2; echo "error: building the $arch wheel failed (log: $out/$arch.log)" >&2; return 1; }
  # Nothing to graft (the only libraries needed are glibc's own), so no repair: the
  # wheel must already be manylinux_2_28 by its symbols, and then takes that tag.
  local raw
  raw=$(ls "$out/raw/$arch"/*.whl)
  check "$raw" >/dev/null || return 1
  "$py" -m wheel tags --platform-tag "manylinux_2_28_$arch" --remove "$raw" >>"$out/$arch.log" 2>&1 &&
    mv "$out/raw/$arch"/*manylinux_2_28_"$arch".whl "$out/dist/" ||
    { echo "error: retagging the $arch wheel failed (log: $out/$arch.log)" >&2; return 1; }
}

build x86_64 || exit 1
stubs=$out/build-x86_64/skarvel_core_ext-stubs
[ -f "$stubs/__init__.pyi" ] || { echo "error: the x86-64 build left no stub in $stubs" >&2; exit 1; }
SETUPTOOLS_EXT_SUFFIX=.cpython-313-aarch64-linux-gnu.so _PYTHON_HOST_PLATFORM=linux-aarch64 \
  build aarch64 -C cmake.define.SKARVEL_PREBUILT_STUB_DIR="$stubs" || exit 1

for wheel in "$out/dist"/*.whl; do
  policy=$(check "$wheel") || exit 1
  echo "$(basename "$wheel" .whl | cut -d- -f5)  $(basename "$wheel")  (auditwheel show: $policy)"
done
