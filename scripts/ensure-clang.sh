#!/usr/bin/env bash
# Makes sure clang with its sanitizer and libFuzzer runtimes (Debian's clang-14 and
# libclang-rt-14-dev) is installed; prints the compiler's path.
set -uo pipefail
have() {
  command -v clang++-14 >/dev/null 2>&1 &&
    compgen -G '/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null &&
    compgen -G '/usr/lib/llvm-14/lib/clang/*/include/fuzzer/FuzzedDataProvider.h' >/dev/null
}
if ! have; then
  if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    echo "Installing clang-14 and libclang-rt-14-dev" >&2
    apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null
  fi
fi
if ! have; then
  echo "error: clang-14 with libFuzzer is missing; run 'apt-get install clang-14 libclang-rt-14-dev' as root" >&2
  exit 1
fi
command -v clang++-14
