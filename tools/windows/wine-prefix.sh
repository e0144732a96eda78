# Sourced by the installer's tests under wine (installer-tests.sh,
# handoff-tests.sh): a work folder with a wine prefix of its own, removed on
# exit; a display for the installer's windows; the test's ok/not ok lines;
# and where the prefix keeps the user's folders and the installed program.
# The caller sets NAME (its name in messages) first and may add clean-up
# commands to CLEANUP_HOOKS.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
HOST=x86_64-w64-mingw32
CXX=$HOST-g++-posix
WINDRES=$HOST-windres
for tool in "$CXX" "$WINDRES" makensis wine wineserver winepath Xvfb python3; do
  command -v "$tool" >/dev/null || { echo "$NAME: $tool is missing (tools/install-deps.sh installs it)" >&2; exit 1; }
done

WORK=$(mktemp -d "/tmp/ostrevin-$NAME.XXXXXX")
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all
# No desktop integration: the shortcuts the installer makes must not reach
# this machine's menus. No Mono or Gecko: nothing here needs them.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
export WINEARCH=win64
# Nor anything else of wine's desktop glue into the user's home.
export XDG_DATA_HOME=$WORK/xdg/data XDG_CONFIG_HOME=$WORK/xdg/config
XVFB_PID=""
CLEANUP_HOOKS=()
cleanup() {
  local hook
  for hook in "${CLEANUP_HOOKS[@]}"; do eval "$hook" || true; done
  wineserver -k 2>/dev/null || true
  [ -z "$XVFB_PID" ] || kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The passive installer shows its progress window, so it needs a display.
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 140 180); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { DISPLAY=:$n; break; }
  done
  Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
fi

FAILED=0
ok() { echo "ok - $1"; }
not_ok() { echo "not ok - $1"; FAILED=1; }
# expect NAME ACTUAL EXPECTED
expect() { if [ "$2" == "$3" ]; then ok "$1"; else not_ok "$1"; printf '    expected: %s\n    actual:   %s\n' "$3" "$2"; fi; }
# expect_true NAME COMMAND...
expect_true() { local name=$1; shift; if "$@"; then ok "$name"; else not_ok "$name"; fi; }
finish() {
  if [ "$FAILED" -ne 0 ]; then echo "$NAME: FAILED" >&2; exit 1; fi
  echo "$NAME: all passed" >&2
}

# The project's version and the next minor one (what the tests publish as
# the update).
CURRENT=$(sed -nE 's/^project\(ostrevin VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$ROOT/CMakeLists.txt")
[ -n "$CURRENT" ] || { echo "$NAME: cannot read the project version from CMakeLists.txt" >&2; exit 1; }
IFS=. read -r _major _minor _ <<<"$CURRENT"
NEXT=$_major.$((_minor + 1)).0

# ---- The prefix ----
# wine's background services would otherwise inherit our output and outlive us.
start_prefix() {
  mkdir -p "$WINEPREFIX"
  wineserver -p
  wine cmd /c exit >/dev/null 2>&1 </dev/null
  LOCAL=$(unix_path "$(wine_variable LOCALAPPDATA)")
  ROAMING=$(unix_path "$(wine_variable APPDATA)")
  TEMP_DIR=$(unix_path "$(wine_variable TEMP)")
  INSTDIR=$LOCAL/Programs/Ostrevin
  MENU="$ROAMING/Microsoft/Windows/Start Menu/Programs"
  DATA=$LOCAL/com.ostrevin.desktop
  KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.ostrevin.desktop'
}
unix_path() { winepath -u "$1" 2>/dev/null; }
win_path() { winepath -w "$1" 2>/dev/null; }
wine_variable() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
reg_value() { wine reg query "$KEY" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }
shortcuts() { (cd "$MENU" && ls -1 ./*.lnk 2>/dev/null | sed 's#^\./##' | tr '\n' ' '); }
wait_for_line() {  # file pattern: the installer starts the program without waiting for it
  for _ in $(seq 150); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# These tests' installers leave out the web engine's set-up (the subject of
# engine-setup-tests.sh, which packs it with --engine-setup).
export OSTREVIN_INSTALLER_ENGINE_SETUP=none
# installer FOLDER VERSION OUT: the NSIS installer around FOLDER's ostrevin.exe.
installer() {
  "$ROOT/tools/windows/build-installer.sh" --payload "$1" --version "$2" --icon "$WORK/ostrevin.ico" \
    --out "$3" 2>"$3.log" || { cat "$3.log" >&2; exit 1; }
}
"$ROOT/tools/windows/make-icon.sh" "$WORK/ostrevin.ico"
