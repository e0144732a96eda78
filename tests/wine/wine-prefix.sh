# Sourced by the web engine set-up's tests under wine
# (engine-setup-tests.sh): a work folder with a wine prefix of its own, removed on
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
# Xvfb picks a free display number itself (-displayfd), so scripts started
# side by side never race for one.
if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$WORK/display-number" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/display-number" ] && break; sleep 0.1; done
  [ -s "$WORK/display-number" ] || { echo "$NAME: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$(tr -d '\n' < "$WORK/display-number")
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
# Throws the prefix away and starts a new one, for a part of a test that
# must not see what an earlier part installed.
fresh_prefix() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  start_prefix
}
unix_path() { winepath -u "$1" 2>/dev/null; }
win_path() { winepath -w "$1" 2>/dev/null; }
wine_variable() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
# One value of the program's Uninstall entry. wine's reg.exe now and then
# prints nothing for a value that is there (seen once in CI, for a
# value written before one it did print), so an empty answer is asked again.
reg_value() {
  local value="" try
  for try in 1 2 3; do
    value=$(wine reg query "$KEY" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p")
    [ -z "$value" ] || break
    sleep 0.5
  done
  printf '%s\n' "$value"
}
shortcuts() { (cd "$MENU" && ls -1 ./*.lnk 2>/dev/null | sed 's#^\./##' | tr '\n' ' '); }
# Every Add/Remove Programs entry of the program as "name version;" (wine's
# Windows Installer keeps them under the machine's Uninstall key, the NSIS
# installer under the user's); "location" or "command" gives their install
# folder or uninstall command instead, one a line.
uninstall_entries() {
  local root
  for root in HKLM HKCU; do
    wine reg query "$root\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s 2>/dev/null || true
  done | tr -d '\r' | awk '
    /^HKEY_/ { key = $0; keys[++n] = key; next }
    { name = $1; sub(/^ *[A-Za-z]+ +REG_[A-Z_]+ */, "") }
    name == "DisplayName" { display[key] = $0 }
    name == "DisplayVersion" { version[key] = $0 }
    name == "InstallLocation" { location[key] = $0 }
    name == "UninstallString" { command[key] = $0 }
    END {
      for (i = 1; i <= n; i++) {
        k = keys[i]
        if (display[k] != "Ostrevin") continue
        if (field == "entries") printf "%s %s;", display[k], version[k]
        else if (field == "location") print location[k]
        else if (field == "command") print command[k]
      }
    }' field="${1:-entries}"
}
# wait_until SECONDS COMMAND…: polls until COMMAND succeeds; fails after
# SECONDS. The limits are for a cold machine: waiting costs nothing when the
# condition comes early.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
wait_for_line() {  # file pattern: the installer starts the program without waiting for it
  wait_until 60 grep -q -- "$2" "$1" 2>/dev/null
}
# These tests' installers leave out the web engine's set-up (the subject of
# engine-setup-tests.sh, which packs it with --engine-setup).
export OSTREVIN_INSTALLER_ENGINE_SETUP=none
# installer FOLDER VERSION OUT: the NSIS installer around FOLDER's ostrevin.exe.
installer() {
  "$ROOT/tools/release/build-installer.sh" --payload "$1" --version "$2" --icon "$WORK/ostrevin.ico" \
    --out "$3" 2>"$3.log" || { cat "$3.log" >&2; exit 1; }
}
# msi FOLDER VERSION OUT: the Windows Installer package around FOLDER's ostrevin.exe.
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
    bash -c '! "$1" -h "$2" | grep -q "\.debug_info"' _ \
    "$(sed -nE 's/^CMAKE_OBJDUMP:[A-Z]*=//p' "$build/CMakeCache.txt")" "$INSTDIR/ostrevin.exe"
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
