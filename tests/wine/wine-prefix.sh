# Sourced by the installers' and the program's tests under wine
# (installer-tests.sh, msi-tests.sh, handoff-tests.sh, engine-setup-tests.sh,
# program-tests.sh): a work folder with a wine prefix of its own, removed on
# exit; a display for the installer's windows; the test's ok/not ok lines;
# and where the prefix keeps the user's folders and the installed program.
# The caller sets NAME (its name in messages) first and may add clean-up
# commands to CLEANUP_HOOKS.
# BUILD_DIR is the Windows build (tests/wine/build.py), whose test-helpers/
# folder holds the helper programs (tests/wine/helpers) and the versions they
# are for.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
for tool in makensis wine wineserver winepath Xvfb python3; do
  command -v "$tool" >/dev/null || { echo "$NAME: $tool is missing (tools/dev/install-deps.sh installs it)" >&2; exit 1; }
done
HELPERS=${BUILD_DIR:?}/test-helpers
[ -f "$HELPERS/versions" ] ||
  { echo "$NAME: no helper programs in $HELPERS (tests/wine/build.py builds them)" >&2; exit 1; }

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
# the update), as the build wrote them.
read -r CURRENT NEXT < "$HELPERS/versions"
msi() {
  "$ROOT/tools/release/build-msi.sh" --payload "$1" --version "$2" --icon "$WORK/ostrevin.ico" \
    --out "$3" 2>"$3.log" || { cat "$3.log" >&2; exit 1; }
}
"$ROOT/tools/release/make-icon.sh" "$WORK/ostrevin.ico"

# ---- The stand-in program (tests/wine/helpers/stand_in_program.cpp) ----
# build_stand_in VERSION FOLDER: FOLDER/ostrevin.exe, with the program's
# resources, saying it is VERSION (the build made one for each version).
build_stand_in() {
  mkdir -p "$2"
  cp "$HELPERS/stand-in-$1/ostrevin.exe" "$2/ostrevin.exe"
}
# What a program prints when the test itself starts it (no report line).
says() { env -u OSTREVIN_STAND_IN_REPORT wine "$@" | tr -d '\r'; }
# Runs a file through the shell's "open" verb, as the updater starts an
# installer; the parameter text goes through the environment so nothing
# re-quotes it.
shell_open() {
  OSTREVIN_SHELL_PARAMETERS=$2 wine "$HELPERS/shell_open.exe" "$(win_path "$1")"
}

# What the shell reads from a program file's resources
# (tests/wine/helpers/file_resources.cpp): icon group 32512, then the version
# record's strings, one a line.
file_resources() {
  wine "$HELPERS/file_resources.exe" "$(win_path "$1")" | tr -d '\r'
}

# ---- The real program's packages (tools/release/build-installers.sh) ----
# The web engine's runtime counts as installed once its client key has a
# version; then the packages' engine set-up stays out of a test that is not
# about it. A proxy that refuses every connection keeps anything from leaving
# the machine all the same.
pretend_runtime_installed() {
  wine reg add 'HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' \
    /v pv /d 130.0.2849.80 /f >/dev/null 2>&1
  export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9
}
# check_real_install KIND BUILD_DIR EXTRA-FILES: what a package of the real
# program installed into INSTDIR (EXTRA-FILES: the package's own, such as
# the NSIS uninstaller).
check_real_install() {
  local kind=$1 build=$2 extra=$3
  expect "the $kind package installs the program, the engine's loader with its licence, and the engine set-up" \
    "$(cd "$INSTDIR" 2>/dev/null && find . -type f | sed 's#^\./##' | LC_ALL=C sort | tr '\n' ' ')" \
    "$(printf '%s\n' WebView2Loader-LICENSE.txt WebView2Loader.dll ostrevin-engine-setup.exe ostrevin.exe $extra |
       LC_ALL=C sort | tr '\n' ' ')"
  expect "... the real program of version $CURRENT, with its icon and version record" \
    "$(file_resources "$INSTDIR/ostrevin.exe" | tr '\n' ' ')" \
    "icon 16x16x32 24x24x32 32x32x32 48x48x32 64x64x32 256x256x32 CompanyName=ostrevin FileDescription=Ostrevin FileVersion=$CURRENT ProductName=Ostrevin ProductVersion=$CURRENT "
  expect "... that knows it came from the $kind package" \
    "$(python3 "$ROOT/tools/release/set-package-kind.py" --show "$INSTDIR/ostrevin.exe")" "$kind"
  expect_true "... the engine-backed one, which loads the SDK's loader" \
    grep -q -a -F 'CreateCoreWebView2EnvironmentWithOptions' "$INSTDIR/ostrevin.exe"
  expect_true "... shipped without its debug information" \
    bash -c '! x86_64-w64-mingw32-objdump -h "$1" | grep -q "\.debug_info"' _ "$INSTDIR/ostrevin.exe"
  expect_true "... the SDK's WebView2Loader.dll beside it" cmp -s "$INSTDIR/WebView2Loader.dll" "$build/WebView2Loader.dll"
  expect_true "... and the SDK's licence, the notice that travels with it" \
    cmp -s "$INSTDIR/WebView2Loader-LICENSE.txt" "$build/WebView2Loader-LICENSE.txt"
  expect "... a 3-clause BSD notice" \
    "$(grep -c -e 'Redistribution and use in source and binary forms' -e 'may not be used to endorse or promote' \
       "$INSTDIR/WebView2Loader-LICENSE.txt" 2>/dev/null)" "2"
}

# A test server started in the background (its pid in $!) says "ready" in
# its log once it listens; it is stopped on exit.
await_server() {  # PID LOG
  CLEANUP_HOOKS+=("kill $1")
  wait_until 30 grep -q ready "$2" || { cat "$2" >&2; echo "$NAME: a test server did not start" >&2; exit 1; }
}
# Adds certificate authorities (PEM files) to the prefix's root store: the
# tests' own, never anything of this machine's.
trust_in_prefix() {  # PEM…
  local pem
  for pem in "$@"; do wine "$HELPERS/trust_authority.exe" "$(win_path "$pem")"; done
}
