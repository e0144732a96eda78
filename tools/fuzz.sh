#!/usr/bin/env bash
# Builds one libFuzzer target (fuzz/<target>.cpp) with clang, ASan and UBSan
# and runs it for the given number of seconds.
#   tools/fuzz.sh <target> <seconds> [corpus-dir]
# The seed corpus fuzz/corpus/<target>/ is read but never written; new inputs
# go to fuzz-out/<target>/corpus (or the given directory), crashes to
# fuzz-out/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: tools/fuzz.sh <target> <seconds> [corpus-dir]" >&2
  echo "targets: $(ls fuzz/*.cpp | xargs -n1 basename | sed 's/\.cpp$//' | tr '\n' ' ')" >&2
  exit 2
fi
target=$1
seconds=$2
[ -f "fuzz/$target.cpp" ] || { echo "no fuzz target fuzz/$target.cpp" >&2; exit 2; }
BUILD_DIR=${OSTREVIN_FUZZ_BUILD_DIR:-build-fuzz}
out="fuzz-out/$target"
corpus=${3:-$out/corpus}
mkdir -p "$out" "$corpus"

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -DOSTREVIN_FUZZ=ON -DOSTREVIN_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target "fuzz_$target" -j2

seeds=()
[ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")
exec "$BUILD_DIR/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$out/" -timeout=30 -rss_limit_mb=2048 "$corpus" "${seeds[@]}"
