#!/usr/bin/env bash
# Runs every test, or the ones picked by ctest arguments:
#   tools/run-tests.sh                 every suite
#   tools/run-tests.sh -L e2e          one label: unit, page, e2e, wine or fuzz
#   tools/run-tests.sh -R wine.msi     one test (ctest -N lists them)
# Installs what is missing, builds the development preset, then runs ctest on
# it with a virtual display and a private D-Bus session with an unlocked
# keyring. The suites' own builds (automation, Windows, fuzz) are ctest
# fixtures, made when a test that needs them runs.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/dev/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)"
exec python3 tests/harness/run_in_session.py --display -- ctest --preset dev "$@"
