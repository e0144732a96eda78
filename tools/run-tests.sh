#!/usr/bin/env bash
# Runs every test: the C++ tests under ctest and the launcher page's unit and
# end-to-end tests. Installs what is missing and starts what the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh
source tools/test-env.sh

status=0
(cd "${OSTREVIN_BUILD_DIR:-build}" && ctest --output-on-failure -j2) || status=1
(cd ui && npm test) || status=1
if [ -f ui/e2e/run.mjs ]; then (cd ui && npm run e2e) || status=1; fi
exit $status
