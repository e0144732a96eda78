#!/usr/bin/env bash
# The Windows Installer package's round trip under wine: takes the stand-in
# program of two versions, packs each with tools/release/build-msi.sh and, in
# a wine prefix of its own that is removed afterwards, proves: a quiet install
# (program, package kind, shortcut, one Add/Remove Programs entry); that the
# newer package removes the older version inside its install transaction, and
# that an update failing before that point leaves the older version installed
# and startable; an update started the way the updater starts it (msiexec
# through the shell's "open" verb with "/i "…" /passive /promptrestart
# AUTOLAUNCHAPP=True LAUNCHAPPARGS="…"") that replaces the older version,
# starts the new one with the program's arguments and keeps the user's data;
# the program's arguments, quoted as the updater quotes them, reaching the
# program each as it was; an older package refused over a newer one; and an
# uninstall through the entry's own command that leaves nothing of the
# program behind. Then the real program's package
# (tools/release/build-installers.sh) in a fresh prefix: its files (the
# program, the engine's loader with its licence, the engine set-up), their
# version and package kind, and an uninstall that removes them all.
#
#   tests/wine/msi-tests.sh [BUILD_DIR (build-windows)]   prints ok / not ok per check; exit 1 on a failure
set -euo pipefail
NAME=msi-tests
BUILD_DIR=$(cd "${1:-build-windows}" && pwd)
source "$(dirname "$0")/wine-prefix.sh"
REAL_PACKAGE=${BUILD_DIR:+$BUILD_DIR/installers/Ostrevin-$CURRENT.msi}
[ -z "$REAL_PACKAGE" ] || [ -f "$REAL_PACKAGE" ] ||
  { echo "$NAME: no $REAL_PACKAGE (tools/release/build-installers.sh builds it)" >&2; exit 1; }
for tool in wixl msiinfo msibuild; do
  command -v "$tool" >/dev/null || { echo "$NAME: $tool is missing (tools/dev/install-deps.sh installs it)" >&2; exit 1; }
done

# ---- Two versions of the stand-in, each in its package ----
build_stand_in "$CURRENT" "$WORK/payload-$CURRENT"
build_stand_in "$NEXT" "$WORK/payload-$NEXT"
# Only the older version has this folder: the update must take it away.
mkdir -p "$WORK/payload-$CURRENT/resources"
echo "old" > "$WORK/payload-$CURRENT/resources/old.txt"
msi "$WORK/payload-$CURRENT" "$CURRENT" "$WORK/ostrevin-$CURRENT.msi"
msi "$WORK/payload-$NEXT" "$NEXT" "$WORK/ostrevin-$NEXT.msi"
# The same version packed again is a product of its own (a new product code).
mkdir -p "$WORK/rebuilt"
msi "$WORK/payload-$NEXT" "$NEXT" "$WORK/rebuilt/ostrevin-$NEXT.msi"
cp "$HELPERS/msi_install.exe" "$WORK/msi_install.exe"

start_prefix
REPORT=$WORK/report.txt
export OSTREVIN_STAND_IN_REPORT
OSTREVIN_STAND_IN_REPORT=$(win_path "$REPORT")
MSIEXEC=$(unix_path "$(wine_variable SYSTEMROOT)\\System32\\msiexec.exe")
OWN_KEY='HKCU\Software\ostrevin\Ostrevin'

# The installer starts the program without waiting for it; its output goes
# to the report, not ours.
quietly() { "$@" >"$WORK/last.out" 2>&1; }

# ---- Fresh install ----
status=0
quietly wine msiexec /i "$(win_path "$WORK/ostrevin-$CURRENT.msi")" /quiet || status=$?
expect "a quiet install ends with status 0" "$status" "0"
expect "the installed program is $CURRENT and knows it came from the Windows Installer package" \
  "$(says "$INSTDIR/ostrevin.exe")" "up version=$CURRENT kind=msi args="
expect_true "... with the rest of its files" test -f "$INSTDIR/resources/old.txt"
expect_true "... and nothing was started without AUTOLAUNCHAPP" test ! -s "$REPORT"
expect "one Start Menu shortcut" "$(shortcuts)" "Ostrevin.lnk "
# Opened the way the Start Menu opens it (the program may outlive the opener).
: > "$REPORT"
quietly wine start /unix "$MENU/Ostrevin.lnk" || true
wait_for_line "$REPORT" "version=" || true
expect "... which starts the installed program" "$(tr -d '\r' < "$REPORT" 2>/dev/null)" \
  "up version=$CURRENT kind=msi args="
: > "$REPORT"
expect "one Add/Remove Programs entry, naming the version" "$(uninstall_entries)" "Ostrevin $CURRENT;"
expect "... and the install folder" "$(uninstall_entries location)" "$(win_path "$INSTDIR")\\"

# ---- An update that fails keeps the installed version ----
# The removal of the older version belongs inside the install transaction,
# right after InstallInitialize, where a failure of the update rolls it back.
sequence_of() {  # PACKAGE ACTION: its place in the install sequence
  msiinfo export "$1" InstallExecuteSequence | tr -d '\r' | awk -F'\t' -v action="$2" '$1 == action { print $3 }'
}
next_after() {  # PACKAGE ACTION: the action that follows it
  msiinfo export "$1" InstallExecuteSequence | tr -d '\r' | awk -F'\t' 'NR > 3 { print $3 "\t" $1 }' | sort -n |
    awk -F'\t' -v action="$2" 'found { print $2; exit } $2 == action { found = 1 }'
}
expect "the package removes the older version right after InstallInitialize" \
  "$(next_after "$WORK/ostrevin-$NEXT.msi" InstallInitialize)" "RemoveExistingProducts"
# wine's Windows Installer removes the older version at once where the
# removal stands and keeps no rollback for it, so a failure after the removal
# loses the older version under wine whatever the order (Windows rolls the
# removal back). What wine does show: an update that fails at the last step
# before its transaction, where the removal used to stand, leaves the older
# version as it was. The failure is an error action added to a copy of the
# newer package.
mkdir -p "$WORK/failing"
cp "$WORK/ostrevin-$NEXT.msi" "$WORK/failing/ostrevin-$NEXT.msi"
fail_at=$(($(sequence_of "$WORK/failing/ostrevin-$NEXT.msi" InstallInitialize) - 1))
msibuild "$WORK/failing/ostrevin-$NEXT.msi" -q "INSERT INTO CustomAction (Action, Type, Source, Target) \
VALUES ('FailOnPurpose', 19, '', 'This update fails on purpose')"
msibuild "$WORK/failing/ostrevin-$NEXT.msi" -q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) \
VALUES ('FailOnPurpose', '', $fail_at)"
status=0
quietly wine msiexec /i "$(win_path "$WORK/failing/ostrevin-$NEXT.msi")" /quiet AUTOLAUNCHAPP=True || status=$?
expect_true "an update that fails part-way ends with an error status" test "$status" -ne 0
expect "... leaves the older version's Add/Remove Programs entry" "$(uninstall_entries)" "Ostrevin $CURRENT;"
expect "... and its program file" "$(says "$INSTDIR/ostrevin.exe")" "up version=$CURRENT kind=msi args="
expect_true "... with the rest of its files" test -f "$INSTDIR/resources/old.txt"
expect "... and its shortcut" "$(shortcuts)" "Ostrevin.lnk "
# (wine's start waits on a message box when the shortcut is gone.)
[ ! -f "$MENU/Ostrevin.lnk" ] || { quietly wine start /unix "$MENU/Ostrevin.lnk" || true; }
wait_for_line "$REPORT" "version=" || true
expect "... which still starts it" "$(tr -d '\r' < "$REPORT" 2>/dev/null)" "up version=$CURRENT kind=msi args="
: > "$REPORT"

# ---- Update over it, as the updater starts it ----
mkdir -p "$DATA"
echo "remembered" > "$DATA/user-data.txt"
# wine's msiexec.exe drops every double quote of its command line before the
# properties reach Windows Installer, so through it only arguments that the
# updater leaves unquoted (no space, no quote) arrive intact; the quoted ones
# are proven below through msi.dll itself.
status=0
quietly shell_open "$MSIEXEC" "/i \"$(win_path "$WORK/ostrevin-$NEXT.msi")\" /passive /promptrestart \
AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--flag -x=y C:\\dir\\file.txt\"" || status=$?
expect "a passive update through the shell ends with status 0" "$status" "0"
expect_true "the package starts the new version" wait_for_line "$REPORT" "version=$NEXT"
expect "... with the program's arguments" "$(tr -d '\r' < "$REPORT")" \
  "up version=$NEXT kind=msi args=[--flag][-x=y][C:\\dir\\file.txt]"
expect "the update replaced the program file" "$(says "$INSTDIR/ostrevin.exe")" "up version=$NEXT kind=msi args="
expect_true "... and took away what only the older version had" test ! -e "$INSTDIR/resources"
expect "one Add/Remove Programs entry, naming the new version" "$(uninstall_entries)" "Ostrevin $NEXT;"
expect "still one Start Menu shortcut" "$(shortcuts)" "Ostrevin.lnk "
expect "the user's data is kept" "$(cat "$DATA/user-data.txt" 2>/dev/null)" "remembered"

# ---- The program's arguments as the updater quotes them ----
# Each argument, then what the updater's escape_msi_property_argument makes of it.
ARGUMENTS=(
  "--flag"        "--flag"
  "a b"           '""a b""'
  ""              '""""'
  'say "hi"'      '""say """"hi""""""'
  "-x=y z"        '-x=""y z""'
  '-q="in" side'  '-q=""""""in"""" side""'
  "-x=y"          "-x=y"
  'C:\my dir\'     '""C:\my dir\\""'
  '-d=C:\a b\'     '-d=""C:\a b\\""'
  'a\"b c'         '""a\\""""b c""'
)
escaped="" expected=""
for ((i = 0; i < ${#ARGUMENTS[@]}; i += 2)); do
  escaped+="${escaped:+ }${ARGUMENTS[i + 1]}"
  expected+="[${ARGUMENTS[i]}]"
done
: > "$REPORT"
status=0
OSTREVIN_MSI_PROPERTIES="AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"$escaped\"" \
  quietly wine "$WORK/msi_install.exe" "$(win_path "$WORK/rebuilt/ostrevin-$NEXT.msi")" || status=$?
expect "a package of the same version, built again, installs (status 0)" "$status" "0"
expect_true "... and starts the program" wait_for_line "$REPORT" "version=$NEXT"
expect "... with each argument as it was" "$(tr -d '\r' < "$REPORT")" "up version=$NEXT kind=msi args=$expected"
expect "... in place of the same version: one Add/Remove Programs entry" "$(uninstall_entries)" "Ostrevin $NEXT;"

# ---- An older package over a newer one ----
status=0
quietly wine msiexec /i "$(win_path "$WORK/ostrevin-$CURRENT.msi")" /quiet || status=$?
expect_true "an older package refuses to install over a newer one" test "$status" -ne 0
expect "... and leaves the newer one as it was" "$(says "$INSTDIR/ostrevin.exe")" "up version=$NEXT kind=msi args="
expect "... with its one entry" "$(uninstall_entries)" "Ostrevin $NEXT;"

# ---- Uninstall, with the entry's own command ----
command=$(uninstall_entries command)
expect_true "the entry's uninstall command is Windows Installer's" \
  bash -c '[[ $1 =~ ^MsiExec\.exe\ /X\{[0-9A-F-]{36}\}$ ]]' _ "$command"
status=0
read -r -a uninstall <<<"$command"
quietly wine "${uninstall[@]}" /quiet || status=$?
expect "a quiet uninstall ends with status 0" "$status" "0"
expect_true "uninstalling removes the install folder" test ! -e "$INSTDIR"
expect "... and the shortcut" "$(shortcuts)" ""
expect "... and the Add/Remove Programs entry" "$(uninstall_entries)" ""
expect "... and the values that kept its parts" \
  "$(wine reg query "$OWN_KEY\\Installed" 2>/dev/null | tr -d '\r' | grep -c REG_ || true)" "0"
expect "an uninstall keeps the user's data" "$(cat "$DATA/user-data.txt" 2>/dev/null)" "remembered"

# ---- The real program's package ----
if [ -n "$REAL_PACKAGE" ]; then
  fresh_prefix
  pretend_runtime_installed
  status=0
  quietly wine msiexec /i "$(win_path "$REAL_PACKAGE")" /quiet || status=$?
  expect "the real program's package installs quietly (status 0)" "$status" "0"
  check_real_install msi "$BUILD_DIR" ""
  expect "... with its shortcut" "$(shortcuts)" "Ostrevin.lnk "
  expect "... and its Add/Remove Programs entry" "$(uninstall_entries)" "Ostrevin $CURRENT;"
  status=0
  read -r -a uninstall <<<"$(uninstall_entries command)"
  quietly wine "${uninstall[@]}" /quiet || status=$?
  expect "its quiet uninstall ends with status 0" "$status" "0"
  expect_true "... and removes the program, the loader, the licence and the engine set-up" test ! -e "$INSTDIR"
  expect "... and the shortcut" "$(shortcuts)" ""
  expect "... and the Add/Remove Programs entry" "$(uninstall_entries)" ""
fi

finish
