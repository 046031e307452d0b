#!/usr/bin/env bash
# Runs each fuzz target for a bounded time, starting from the seeds in fuzz/corpus/.
#   scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGET...]
# New inputs go to a scratch corpus under BUILD_DIR, so the seeds in the repository stay
# small; crash reproducers are written to BUILD_DIR/fuzz-artifacts/.
set -euo pipefail
build=$1
seconds=${2:-60}
shift $(( $# > 1 ? 2 : 1 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_json fuzz_msgpack fuzz_route)
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/fuzz-artifacts"
for target in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/${target#fuzz_}"
  work="$build/fuzz-corpus/${target#fuzz_}"
  mkdir -p "$work"
  echo "== $target for ${seconds}s"
  # Inputs are at most 64 KiB, and no single allocation may exceed 4 MiB: a reader
  # that trusts a size field, or builds anything far larger than its input (a JSON
  # document tree is about 8 to 16 bytes per input byte), is a finding.
  # -rss_limit_mb bounds the whole process (ASan's quarantine included).
  log="$build/fuzz-artifacts/$target.log"
  status=0
  "$build/fuzz/$target" "$work" "$seeds" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=4 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$target-" >"$log" 2>&1 || status=$?
  grep -E 'DONE|stat::number_of_executed_units|SUMMARY|ERROR|Test unit written|deadly signal' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "error: $target found a failing input (log: $log)" >&2
    exit 1
  fi
done
