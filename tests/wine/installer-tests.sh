#!/usr/bin/env bash
# The NSIS installer's round trip under wine: takes the stand-in program of two
# versions with the program's resources, packs each into the installer
# (tools/release/build-installer.sh) and, in a wine prefix of its own that is
# removed afterwards, proves: a fresh install, an update over it started the
# way the updater starts it ("/P /UPDATE /R /ARGS …" through the shell's "open"
# verb) that restarts the program with its arguments, keeps the user's data and
# adds no shortcut, and an uninstall that leaves nothing of the program behind.
# The stand-in reports its version, package kind and arguments, which is what
# an update and a restart are proven by. Then the real
# program's installer (tools/release/build-installers.sh) in a fresh prefix:
# its files (the program, the engine's loader with its licence, the
# engine set-up), their version and package kind, and an uninstall that
# removes them all.
#
#   tests/wine/installer-tests.sh [BUILD_DIR (build-windows)]   prints ok / not ok per check; exit 1 on a failure
set -euo pipefail
NAME=installer-tests
BUILD_DIR=$(cd "${1:-build-windows}" && pwd)
source "$(dirname "$0")/wine-prefix.sh"
REAL_INSTALLER=${BUILD_DIR:+$BUILD_DIR/installers/Ostrevin-$CURRENT-setup.exe}
[ -z "$REAL_INSTALLER" ] || [ -f "$REAL_INSTALLER" ] ||
  { echo "$NAME: no $REAL_INSTALLER (tools/release/build-installers.sh builds it)" >&2; exit 1; }

# ---- Two versions of the stand-in, each with the program's resources ----
build_stand_in "$CURRENT" "$WORK/payload-$CURRENT"
build_stand_in "$NEXT" "$WORK/payload-$NEXT"
for version in "$CURRENT" "$NEXT"; do
  installer "$WORK/payload-$version" "$version" "$WORK/ostrevin-$version-setup.exe"
done

start_prefix
REPORT=$WORK/report.txt
export OSTREVIN_STAND_IN_REPORT
OSTREVIN_STAND_IN_REPORT=$(win_path "$REPORT")

# ---- Resources and package kind ----
expect "the program file carries icon group 32512 with six 32-bit images" \
  "$(file_resources "$WORK/payload-$CURRENT/ostrevin.exe" | head -n1)" \
  "icon 16x16x32 24x24x32 32x32x32 48x48x32 64x64x32 256x256x32"
expect "the program file carries its version record" \
  "$(file_resources "$WORK/payload-$CURRENT/ostrevin.exe" | tail -n +2 | tr '\n' ' ')" \
  "CompanyName=ostrevin FileDescription=Ostrevin FileVersion=$CURRENT ProductName=Ostrevin ProductVersion=$CURRENT "
expect "a built program file has no package kind of its own" \
  "$(python3 "$ROOT/tools/release/set-package-kind.py" --show "$WORK/payload-$CURRENT/ostrevin.exe")" "unknown"

# ---- Fresh install ----
status=0
wine "$WORK/ostrevin-$CURRENT-setup.exe" /S || status=$?
expect "a silent install ends with status 0" "$status" "0"
expect_true "the program and its uninstaller are in the user's Programs folder" \
  test -f "$INSTDIR/ostrevin.exe" -a -f "$INSTDIR/uninstall.exe"
expect "the installed program is $CURRENT and knows it came from the NSIS installer" \
  "$(says "$INSTDIR/ostrevin.exe")" "up version=$CURRENT kind=nsis args="
expect "one Start Menu shortcut" "$(shortcuts)" "Ostrevin.lnk "
expect "the Uninstall entry names the version" "$(reg_value DisplayVersion)" "$CURRENT"
expect "the Uninstall entry's command is the installed uninstaller" "$(reg_value UninstallString)" \
  "\"$(win_path "$INSTDIR")\\uninstall.exe\""
expect "the Uninstall entry knows the install folder" "$(reg_value InstallLocation)" "$(win_path "$INSTDIR")"

# ---- Update over it, as the updater starts it ----
mkdir -p "$DATA"
echo "remembered" > "$DATA/user-data.txt"
# The program's arguments as the updater quotes them (a space, a "/", an empty
# one, a trailing backslash, quotes), then an installer argument of the
# configuration, which must not reach the program.
status=0
shell_open "$WORK/ostrevin-$NEXT-setup.exe" \
  '/P /UPDATE /R /ARGS --flag "a b" "x/y" "" "C:\dir\\" "say \"hi\"" /EXTRA' || status=$?
expect "a passive update ends with status 0" "$status" "0"
expect_true "the installer starts the new version" wait_for_line "$REPORT" "version=$NEXT"
expect "... with the program's arguments, each as it was" "$(tr -d '\r' < "$REPORT")" \
  "up version=$NEXT kind=nsis args=[--flag][a b][x/y][][C:\\dir\\][say \"hi\"]"
expect "the update replaced the program file" "$(says "$INSTDIR/ostrevin.exe")" \
  "up version=$NEXT kind=nsis args="
expect "the Uninstall entry names the new version" "$(reg_value DisplayVersion)" "$NEXT"
expect "the user's data is kept" "$(cat "$DATA/user-data.txt" 2>/dev/null)" "remembered"
expect "still one Start Menu shortcut" "$(shortcuts)" "Ostrevin.lnk "

# An update leaves a shortcut the user renamed as it is and adds none; a plain
# install (no /UPDATE) puts the program's own shortcut back.
mv "$MENU/Ostrevin.lnk" "$MENU/Aim training.lnk"
wine "$WORK/ostrevin-$NEXT-setup.exe" /S /UPDATE
expect "an update adds no shortcut beside one the user renamed" "$(shortcuts)" "Aim training.lnk "
expect "an update without /R starts nothing" "$(wc -l < "$REPORT")" "1"
rm "$MENU/Aim training.lnk"
wine "$WORK/ostrevin-$NEXT-setup.exe" /S
expect "a plain install creates the shortcut" "$(shortcuts)" "Ostrevin.lnk "

# ---- Uninstall ----
wine "$INSTDIR/uninstall.exe" /S
# The uninstaller runs from a copy of itself in the temporary folder and the
# first process returns at once; wait for it to finish.
uninstalled() { [ ! -e "$INSTDIR" ] && [ -z "$(shortcuts)" ] && ! wine reg query "$KEY" >/dev/null 2>&1; }
wait_until 60 uninstalled || true  # the checks below say what is left
expect_true "uninstalling removes the install folder" test ! -e "$INSTDIR"
expect "... and the shortcut" "$(shortcuts)" ""
expect_true "... and the Uninstall entry" bash -c "! wine reg query '$KEY' >/dev/null 2>&1"
expect "a silent uninstall keeps the user's data" "$(cat "$DATA/user-data.txt" 2>/dev/null)" "remembered"

# ---- The real program's installer ----
if [ -n "$REAL_INSTALLER" ]; then
  fresh_prefix
  pretend_runtime_installed
  status=0
  wine "$REAL_INSTALLER" /S || status=$?
  expect "the real program's installer installs silently (status 0)" "$status" "0"
  check_real_install nsis "$BUILD_DIR" uninstall.exe
  expect "... with its shortcut" "$(shortcuts)" "Ostrevin.lnk "
  expect "... and its Uninstall entry" "$(reg_value DisplayVersion)" "$CURRENT"
  wine "$INSTDIR/uninstall.exe" /S
  wait_until 60 uninstalled || true
  expect_true "its uninstaller removes the program, the loader, the licence and the engine set-up" test ! -e "$INSTDIR"
  expect "... and the shortcut" "$(shortcuts)" ""
  expect_true "... and the Uninstall entry" bash -c "! wine reg query '$KEY' >/dev/null 2>&1"
fi

finish
