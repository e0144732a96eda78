#!/usr/bin/env bash
# The Windows pass: builds the engine-neutral core and its unit tests with
# mingw-w64 and runs them under wine through ctest.
#   tools/windows-tests.sh [ctest arguments…]
# The libraries come from tools/windows-deps.sh's cache; the build folder is
# build-windows (OSTREVIN_WINDOWS_BUILD_DIR). wine gets a prefix of its own
# in a temporary folder, removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${OSTREVIN_WINDOWS_BUILD_DIR:-build-windows}

DEPS=$(tools/windows-deps.sh | tail -n1)

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ostrevin-wine-XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEARCH=win64
# No desktop integration: the prefix is thrown away, nothing may reach the
# user's menus or file associations.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE=$(command -v wine64 || command -v wine)
cleanup() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# A persistent server and one finished start before anything runs under
# wine (the build packs the built-in files with a Windows program, then
# ctest): otherwise the services wine starts with its first program inherit
# the caller's output pipe, and the caller waits for them for ever.
"$WINESERVER" -p
"$WINE" cmd /c exit >/dev/null 2>&1 </dev/null

cmake -S . -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_PREFIX_PATH="$DEPS" \
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$BUILD_DIR" -j${OSTREVIN_JOBS:-2}

(cd "$BUILD_DIR" && ctest --output-on-failure -j${OSTREVIN_JOBS:-2} "$@")
