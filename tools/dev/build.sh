#!/usr/bin/env bash
# Configures and builds the program into build/ (or $OSTREVIN_BUILD_DIR).
# Extra arguments go to the CMake configure step, e.g. -DOSTREVIN_AUTOMATION=ON.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${OSTREVIN_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
