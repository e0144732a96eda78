#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds the launcher against
# the local service and starts both. The service runs in the background on
# https://localhost:8443 and stops when the launcher exits.
#
# The development authority lives in $OSTREVIN_DEV_DIR (default
# ~/.local/share/ostrevin-dev, made by tools/dev/dev-ca.sh). The build in build-dev/
# trusts it explicitly; the machine's trust store is never changed. Update
# files put in DIR/updates/ are offered by the service as /desktop/latest.json.
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/dev/install-deps.sh

DEV_DIR=${OSTREVIN_DEV_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/ostrevin-dev}
BUILD_DIR=${OSTREVIN_BUILD_DIR:-build-dev}
PORT=8443
tools/dev/dev-ca.sh "$DEV_DIR"
OSTREVIN_BUILD_DIR=$BUILD_DIR tools/dev/build.sh \
  -DOSTREVIN_SERVICE_ORIGIN=https://localhost:$PORT \
  -DOSTREVIN_EXTRA_CA_FILE="$DEV_DIR/ca.pem" \
  -DOSTREVIN_BUILD_TESTS=OFF

if curl -s -o /dev/null --max-time 2 "https://localhost:$PORT/" --cacert "$DEV_DIR/ca.pem"; then
  echo "run: something already answers on https://localhost:$PORT; stop it first" >&2
  exit 1
fi

service_args=(--dev-dir "$DEV_DIR" --port "$PORT" --quiet)
[ -d "$DEV_DIR/updates" ] && service_args+=(--updates "$DEV_DIR/updates")
"$BUILD_DIR/local-service/ostrevin-local-service" "${service_args[@]}" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true' EXIT

for _ in $(seq 150); do
  curl -s -o /dev/null --max-time 2 --cacert "$DEV_DIR/ca.pem" "https://localhost:$PORT/" && break
  kill -0 "$service_pid" 2>/dev/null || { echo "run: the local service did not start" >&2; exit 1; }
  sleep 0.1
done
echo "run: local service on https://localhost:$PORT (data in $DEV_DIR)"

status=0
"$BUILD_DIR/ostrevin" || status=$?
exit $status
