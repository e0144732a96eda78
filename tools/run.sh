#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds and starts the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh
exec build/ostrevin
