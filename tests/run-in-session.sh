#!/usr/bin/env bash
# Runs a command with what the tests need started around it when it is not
# there already: a virtual display, a private D-Bus session with an unlocked
# keyring; all of it stopped again afterwards.
#   tests/run-in-session.sh COMMAND [ARGS…]
set -uo pipefail
source "$(dirname "$0")/../tools/test-env.sh"
"$@"
