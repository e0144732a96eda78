#!/usr/bin/env bash
# Runs every test: the C++ tests under ctest and the launcher page's unit and
# end-to-end tests. Installs what is missing and starts what the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh
# A second, automation-enabled binary for the WebDriver tests; only the program
# itself is built there.
AUTOMATION_DIR=${OSTREVIN_AUTOMATION_BUILD_DIR:-build-automation}
cmake -S . -B "$AUTOMATION_DIR" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} \
  -DOSTREVIN_AUTOMATION=ON -DOSTREVIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$AUTOMATION_DIR" -j2 --target ostrevin
export OSTREVIN_AUTOMATION_BINARY=$PWD/$AUTOMATION_DIR/ostrevin
source tools/test-env.sh

status=0
(cd "${OSTREVIN_BUILD_DIR:-build}" && ctest --output-on-failure -j2) || status=1
(cd ui && npm test) || status=1
if [ -f ui/e2e/run.mjs ]; then (cd ui && npm run e2e) || status=1; fi
exit $status
