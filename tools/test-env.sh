# Sourced by the test scripts: starts what the tests need when it is not there
# already (a virtual display, a private D-Bus session with an unlocked keyring)
# and stops it again when the calling shell exits.
_ov_cleanup=()
_ov_stop() { for pid in "${_ov_cleanup[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap _ov_stop EXIT

if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { OV_DISPLAY=:$n; break; }
  done
  Xvfb "$OV_DISPLAY" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  _ov_cleanup+=($!)
  export DISPLAY=$OV_DISPLAY
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi

if [ -z "${OSTREVIN_KEEP_DBUS:-}" ]; then
  eval "$(dbus-launch --sh-syntax)"
  _ov_cleanup+=("$DBUS_SESSION_BUS_PID")
  export DBUS_SESSION_BUS_ADDRESS
  # A fresh keyring in a private home. gnome-keyring creates its "login"
  # collection, the default one, only when it is handed a non-empty password,
  # and unlocks it with that password; with an empty one there is no default
  # collection and every store waits for a prompt that never comes.
  export XDG_DATA_HOME=$(mktemp -d)
  export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
  chmod 700 "$XDG_RUNTIME_DIR"
  eval "$(printf 'ostrevin-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
  _ov_keyring=""
  for _ in $(seq 50); do
    _ov_keyring=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null || true)
    [[ "$_ov_keyring" == *collection/login* ]] && break
    sleep 0.1
  done
  [[ "$_ov_keyring" == *collection/login* ]] || echo "test-env: the keyring has no default collection" >&2
fi
# No accessibility bus: nothing reads it here, and it outlives the tests.
export NO_AT_BRIDGE=1
