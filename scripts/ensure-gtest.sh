#!/usr/bin/env bash
# Makes sure GoogleTest (Debian's libgtest-dev) is installed for the C++ unit tests.
set -uo pipefail
if [ -f /usr/include/gtest/gtest.h ] && compgen -G '/usr/lib/*/cmake/GTest/GTestConfig.cmake' >/dev/null; then
  exit 0
fi
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  echo "Installing libgtest-dev"
  if apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null; then
    exit 0
  fi
fi
echo "error: GoogleTest is missing and could not be installed; run 'apt-get install libgtest-dev' as root" >&2
exit 1
