#!/usr/bin/env bash
# Makes sure Debian's aarch64 cross compiler (g++-aarch64-linux-gnu, with the aarch64
# C and C++ runtimes under /usr/aarch64-linux-gnu), the user-mode emulator (qemu-user's
# qemu-aarch64) and GoogleTest's sources (googletest, built for aarch64 by
# scripts/test-aarch64.sh) are installed. Safe to run again: installs only what is
# missing, and refreshes the package lists only when apt cannot find a package.
set -uo pipefail
packages=(g++-aarch64-linux-gnu qemu-user googletest)
have() {
  command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-aarch64 >/dev/null 2>&1 &&
    [ -e /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 ] &&
    [ -f /usr/src/googletest/CMakeLists.txt ]
}
have && exit 0
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  echo "Installing ${packages[*]}" >&2
  installable() {
    local p
    for p in "${packages[@]}"; do
      apt-cache policy "$p" 2>/dev/null | grep -q 'Candidate: [^(]' || return 1
    done
  }
  installable || apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
    "${packages[@]}" >/dev/null
fi
if ! have; then
  echo "error: the aarch64 cross compiler, qemu-aarch64 or GoogleTest's sources are missing; run" \
    "'apt-get install ${packages[*]}' as root" >&2
  exit 1
fi
