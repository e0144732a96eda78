#!/usr/bin/env bash
# The Windows pass: builds the engine-neutral core and its unit tests with
# mingw-w64 and runs them under wine through ctest, on a virtual display
# (Xvfb) unless DISPLAY names one; among them the stand-in web engine's own
# tests and the SDK's real loader in front of it.
#   tools/windows-tests.sh [ctest arguments…]
# The libraries come from tools/windows-deps.sh's cache; the build folder is
# build-windows (OSTREVIN_WINDOWS_BUILD_DIR). wine gets a prefix of its own
# in a temporary folder, removed afterwards. The WinHTTP client's tests talk
# to loopback servers on three ports from OSTREVIN_WINDOWS_TEST_PORT (18461).
# Afterwards, when no ctest arguments are given: both installers of the real
# program (tools/windows/build-installers.sh, into build-windows/installers),
# the NSIS installer's round trip (tools/windows/installer-tests.sh), the
# Windows Installer package's (tools/windows/msi-tests.sh), each also with the
# real program's package, the installed real program end to end through the
# SDK's loader (tools/windows/program-tests.sh), the updater's hand-off end to end
# (tools/windows/handoff-tests.sh, https on port OSTREVIN_WINDOWS_TEST_PORT + 10)
# and the web engine's set-up (tools/windows/engine-setup-tests.sh, three ports
# from OSTREVIN_WINDOWS_TEST_PORT + 20).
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
SERVER_PID=""
XVFB_PID=""
cleanup() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  [ -z "$SERVER_PID" ] || kill "$SERVER_PID" 2>/dev/null || true
  [ -z "$XVFB_PID" ] || kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# The web engine's tests make windows (the stand-in engine's surface sits in
# the program's window), and wine makes none without a display: a virtual
# one when there is none, before wine's first start, which its desktop
# process keeps.
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 190 230); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { DISPLAY=:$n; break; }
  done
  Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
fi
# A persistent server and one finished start before anything runs under
# wine (the build packs the built-in files with a Windows program, then
# ctest): otherwise the services wine starts with its first program inherit
# the caller's output pipe, and the caller waits for them for ever.
mkdir -p "$WINEPREFIX/xdg"
# Nor anything else of wine's desktop glue into the user's home.
export XDG_DATA_HOME=$WINEPREFIX/xdg/data XDG_CONFIG_HOME=$WINEPREFIX/xdg/config
"$WINESERVER" -p
"$WINE" cmd /c exit >/dev/null 2>&1 </dev/null

# The WinHTTP client's servers: plain http, https with a throw-away authority
# (the tests add it to the prefix's root store), and a port that never answers.
PORT=${OSTREVIN_WINDOWS_TEST_PORT:-18461}
tools/dev-ca.sh "$WINEPREFIX/ca" >/dev/null
python3 tests/windows/http_test_server.py "$PORT" $((PORT + 1)) $((PORT + 2)) \
  "$WINEPREFIX/ca/server.pem" "$WINEPREFIX/ca/server.key" > "$WINEPREFIX/http-server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 300); do grep -q ready "$WINEPREFIX/http-server.log" 2>/dev/null && break; sleep 0.1; done
export OSTREVIN_TEST_HTTP_PORT=$PORT OSTREVIN_TEST_HTTPS_PORT=$((PORT + 1)) OSTREVIN_TEST_SILENT_PORT=$((PORT + 2))
export OSTREVIN_TEST_CA_PEM="Z:${WINEPREFIX//\//\\}\\ca\\ca.pem"

cmake -S . -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_PREFIX_PATH="$DEPS" \
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$BUILD_DIR" -j${OSTREVIN_JOBS:-2}

status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j${OSTREVIN_JOBS:-2} "$@") || status=1
# The installers' round trips and the updater's hand-off end to end, each in
# a prefix of its own (the hand-off with this build's update probe).
if [ $# -eq 0 ]; then
  # Both installers of the real program, left in $BUILD_DIR/installers.
  tools/windows/build-installers.sh --build-dir "$BUILD_DIR" >/dev/null || status=1
  tools/windows/installer-tests.sh "$BUILD_DIR" || status=1
  tools/windows/msi-tests.sh "$BUILD_DIR" || status=1
  # The installed real program against the stand-in engine, and without any.
  tools/windows/program-tests.sh "$BUILD_DIR" || status=1
  OSTREVIN_WINDOWS_HANDOFF_PORT=$((PORT + 10)) tools/windows/handoff-tests.sh "$BUILD_DIR" || status=1
  # The web engine's set-up and the installer that runs it (three ports).
  OSTREVIN_WINDOWS_ENGINE_PORT=$((PORT + 20)) tools/windows/engine-setup-tests.sh "$BUILD_DIR" || status=1
fi
exit $status
