#!/usr/bin/env bash
# Runs every test: the C++ tests under ctest and the launcher page's unit and
# end-to-end tests. Installs what is missing and starts what the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh
# A second, automation-enabled binary for the WebDriver tests; only the program
# itself is built there.
# It talks to a local service on a fixed loopback port over HTTPS, trusting a
# throw-away authority kept in the build folder; packaged as an AppImage so the
# update tests can hand over to a stand-in.
AUTOMATION_DIR=${OSTREVIN_AUTOMATION_BUILD_DIR:-build-automation}
export OSTREVIN_E2E_PORT=${OSTREVIN_E2E_PORT:-18443}
export OSTREVIN_E2E_CA_DIR=$PWD/$AUTOMATION_DIR/e2e-ca
# A small download cap, so that the endless-download test ends soon.
export OSTREVIN_E2E_DOWNLOAD_CAP_MIB=${OSTREVIN_E2E_DOWNLOAD_CAP_MIB:-64}
tools/dev-ca.sh "$OSTREVIN_E2E_CA_DIR" >/dev/null
# Packaged builds refuse the development update key: a throw-away one, kept
# with the authority, signs the test updates.
export OSTREVIN_E2E_KEY=$PWD/$AUTOMATION_DIR/e2e-key/updater.key
if [ ! -s "$OSTREVIN_E2E_KEY" ]; then
  mkdir -p "$(dirname "$OSTREVIN_E2E_KEY")"
  rm -f "$OSTREVIN_E2E_KEY" "${OSTREVIN_E2E_KEY%.key}.pub"
  minisign -G -W -p "${OSTREVIN_E2E_KEY%.key}.pub" -s "$OSTREVIN_E2E_KEY" >/dev/null
fi
cmake -S . -B "$AUTOMATION_DIR" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} \
  -DOSTREVIN_AUTOMATION=ON -DOSTREVIN_BUILD_TESTS=OFF -DOSTREVIN_PACKAGE_KIND=appimage \
  -DOSTREVIN_UPDATE_DOWNLOAD_LIMIT_MIB="$OSTREVIN_E2E_DOWNLOAD_CAP_MIB" \
  -DOSTREVIN_SERVICE_ORIGIN=https://localhost:$OSTREVIN_E2E_PORT \
  -DOSTREVIN_EXTRA_CA_FILE="$OSTREVIN_E2E_CA_DIR/ca.pem" \
  -DOSTREVIN_UPDATER_PUBKEY="$(base64 -w0 "${OSTREVIN_E2E_KEY%.key}.pub")" >/dev/null
cmake --build "$AUTOMATION_DIR" -j2 --target ostrevin
export OSTREVIN_AUTOMATION_BINARY=$PWD/$AUTOMATION_DIR/ostrevin
export OSTREVIN_LOCAL_SERVICE=$PWD/${OSTREVIN_BUILD_DIR:-build}/tools/local-service/ostrevin-local-service
# Each test command in a session of its own: a virtual display when there is
# none, a private D-Bus session with an unlocked keyring, all stopped after it.
SESSION=$PWD/tests/harness/run_in_session.py
in_session() { python3 "$SESSION" --display -- "$@"; }

status=0
(cd "${OSTREVIN_BUILD_DIR:-build}" && in_session ctest --output-on-failure -j2) || status=1
(cd ui && in_session npm test) || status=1
if [ -f ui/e2e/run.mjs ]; then (cd ui && in_session npm run e2e) || status=1; fi
# The whole program against the local service, in its real windows: on X and
# on Wayland (a weston of its own), each at scale 1 and 2.
in_session python3 tests/e2e/run.py x11 x11@2 wayland wayland@2 || status=1
# The engine-neutral core built with mingw-w64 and its tests run under wine.
tools/windows-tests.sh || status=1
# Every fuzz target built and run for a while from its seeds.
tools/fuzz-all.sh || status=1
exit $status
