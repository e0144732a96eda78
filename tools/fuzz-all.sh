#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*.cpp) with clang, ASan and UBSan and runs
# each for a while from its seed corpus, so that a target that no longer
# builds, or an input that crashes, fails the run.
#   tools/fuzz-all.sh [seconds per target, default 30]
# Inputs a run finds go to a temporary folder and are dropped; a crashing
# input is kept in fuzz-out/<target>/ for the developer.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${OSTREVIN_FUZZ_SECONDS:-30}}
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrevin-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT

status=0
for source in fuzz/*.cpp; do
  target=$(basename "$source" .cpp)
  mkdir -p "$work/$target"
  echo "fuzz: $target for ${seconds}s" >&2
  # The log holds libFuzzer's whole report; only its end is shown on success.
  if tools/fuzz.sh "$target" "$seconds" "$work/$target" >"$work/$target.log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|Done )' "$work/$target.log" >&2 || true
  else
    status=1
    echo "fuzz: $target FAILED" >&2
    tail -n 60 "$work/$target.log" >&2
  fi
done
exit $status
