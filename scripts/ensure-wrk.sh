#!/usr/bin/env bash
# Installs wrk (Debian's package), the HTTP load generator `make bench-serve` prefers, when
# it is missing and this runs as root; without it the benchmark uses its own Python client
# (which then takes a core from the service it measures). Never fails the build.
if ! command -v wrk >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  echo "Installing wrk" >&2
  { apt-get install -y -qq wrk || { apt-get update -qq && apt-get install -y -qq wrk; }; } >/dev/null 2>&1
fi
command -v wrk >/dev/null 2>&1 || echo "note: wrk is not installed; using the built-in client" >&2
exit 0
