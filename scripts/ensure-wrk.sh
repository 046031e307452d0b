#!/usr/bin/env bash
# Installs wrk (Debian's package), the HTTP load generator of `make bench-serve`, when
# it is missing and this runs as root; the benchmark needs it (it names the package when it
# is missing). Never fails the build.
if ! command -v wrk >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  echo "Installing wrk" >&2
  { apt-get install -y -qq wrk || { apt-get update -qq && apt-get install -y -qq wrk; }; } >/dev/null 2>&1
fi
command -v wrk >/dev/null 2>&1 || echo "note: wrk is not installed; bench-serve needs it (Debian's package wrk)" >&2
exit 0
