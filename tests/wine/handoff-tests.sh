#!/usr/bin/env bash
# The updater's Windows hand-off end to end under wine, with the Windows
# build's update probe (tests/support/update_probe.cpp) as the installed program:
# version CURRENT is installed with the NSIS installer; version NEXT (the
# probe's one-minor-newer twin) is packed into the installer, signed and
# announced under windows-x86_64-nsis by tools/release/release.sh, and served over
# https from loopback. The installed program checks, downloads, verifies and
# starts the installer through the shell with "/P /UPDATE /R /ARGS …", ending
# with status 0; the installer puts NEXT in place and starts it with the
# program's arguments, and it reports that it is up. Before that: a tampered
# installer, a signed file that is no Windows installer and an update with a
# program argument the installer would read as its own switches are refused,
# and nothing of them is left on disk. Then the same from the Windows Installer
# package, in a fresh prefix: CURRENT installed from it, NEXT's package
# announced under windows-x86_64-msi, handed to msiexec with "/i "…" /passive
# /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="…"".
#
#   tests/wine/handoff-tests.sh [BUILD_DIR]    (default build-windows)
# Port: OSTREVIN_WINDOWS_HANDOFF_PORT (default 18471).
set -euo pipefail
NAME=handoff-tests
BUILD_DIR=$(cd "${1:-build-windows}" && pwd)
source "$(dirname "$0")/wine-prefix.sh"
PROBE=$HELPERS/ostrevin_update_probe.exe
PROBE_NEXT=$HELPERS/ostrevin_update_probe_next.exe
[ -f "$PROBE" ] && [ -f "$PROBE_NEXT" ] || { echo "$NAME: build the Windows build's tools first (tests/wine/build.py)" >&2; exit 1; }
for tool in minisign jq openssl; do
  command -v "$tool" >/dev/null || { echo "$NAME: $tool is missing (tools/dev/install-deps.sh installs it)" >&2; exit 1; }
done
PORT=${OSTREVIN_WINDOWS_HANDOFF_PORT:-18471}
SITE=https://localhost:$PORT

# ---- Two installers around the probe ----
mkdir -p "$WORK/payload-$CURRENT" "$WORK/payload-$NEXT"
cp "$PROBE" "$WORK/payload-$CURRENT/ostrevin.exe"
cp "$PROBE_NEXT" "$WORK/payload-$NEXT/ostrevin.exe"
installer "$WORK/payload-$CURRENT" "$CURRENT" "$WORK/ostrevin-$CURRENT-setup.exe"
installer "$WORK/payload-$NEXT" "$NEXT" "$WORK/ostrevin-$NEXT-setup.exe"
msi "$WORK/payload-$CURRENT" "$CURRENT" "$WORK/ostrevin-$CURRENT.msi"
msi "$WORK/payload-$NEXT" "$NEXT" "$WORK/ostrevin-$NEXT.msi"

# ---- Published the way a release is, with the key the build trusts ----
publish() {  # <folder under the site> <file> [--keep]: release.sh signs and announces it
  "$ROOT/tools/release/release.sh" --windows --allow-test-build --artifact "$2" --version "$NEXT" \
    --key "$ROOT/tools/dev/dev-keys/updater.key" --pubkey-file "$ROOT/tools/dev/dev-keys/updater.pub" \
    --base-url "$SITE/$1/" --out "$WORK/site/$1" --notes "End-to-end hand-off check" 2>"$WORK/release-$1.log" \
    || { cat "$WORK/release-$1.log" >&2; exit 1; }
}
publish desktop "$WORK/ostrevin-$NEXT-setup.exe"
expect "the release names the installer under windows-x86_64-nsis" \
  "$(jq -r '.platforms | keys | join(" ")' "$WORK/site/desktop/latest.json")" "windows-x86_64 windows-x86_64-nsis"
publish desktop-msi "$WORK/ostrevin-$NEXT.msi"
expect "the release names the Windows Installer package under windows-x86_64-msi only" \
  "$(jq -r '.platforms | keys | join(" ")' "$WORK/site/desktop-msi/latest.json")" "windows-x86_64-msi"
# The same installer with one byte changed after signing.
mkdir -p "$WORK/tampered"
cp "$WORK/ostrevin-$NEXT-setup.exe" "$WORK/tampered/ostrevin-$NEXT-setup.exe"
publish tampered "$WORK/tampered/ostrevin-$NEXT-setup.exe"
printf '\x00' | dd of="$WORK/site/tampered/ostrevin-$NEXT-setup.exe" bs=1 seek=4096 conv=notrunc status=none
# A validly signed file that is no Windows installer.
mkdir -p "$WORK/text"
printf 'release notes, not an installer\n' > "$WORK/text/notes.txt"
publish text "$WORK/text/notes.txt"

"$ROOT/tools/dev/dev-ca.sh" "$WORK/ca" >/dev/null
python3 - "$WORK/site" "$PORT" "$WORK/ca/server.pem" "$WORK/ca/server.key" >"$WORK/server.log" 2>&1 <<'PY' &
import functools, http.server, ssl, sys
root, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
PY
await_server $! "$WORK/server.log"

# ---- The installed program ----
start_prefix
trust_in_prefix "$WORK/ca/ca.pem"
wine "$WORK/ostrevin-$CURRENT-setup.exe" /S
REPORT=$WORK/report.txt
REPORT_W=$(win_path "$REPORT")
installed_says() { wine "$INSTDIR/ostrevin.exe" --endpoint "$SITE/none" 2>/dev/null | tr -d '\r' | head -n1; }
expect "the installed program is $CURRENT from the NSIS installer" \
  "$(installed_says)" "up version=$CURRENT kind=nsis args=[--endpoint][$SITE/none]"
leftovers() {  # what an update could leave in the temporary folder
  (cd "$TEMP_DIR" && ls -d Ostrevin-*-updater-* .ostrevin-download-* 2>/dev/null | tr '\n' ' ')
}
# update <folder>: the installed program checks <folder>/latest.json and updates.
update() {
  local status=0
  wine "$INSTDIR/ostrevin.exe" --endpoint "$SITE/$1/latest.json" --report "$REPORT_W" \
    >"$WORK/$1.out" 2>"$WORK/$1.err" || status=$?
  echo "$status"
}

# ---- Refused before anything is written ----
expect "a tampered installer is refused (status 1)" "$(update tampered)" "1"
expect "... by its signature" "$(tr -d '\r' < "$WORK/tampered.err")" "update probe: The signature verification failed"
expect "... after the whole download" "$(grep -c '"event":"Finished"' "$WORK/tampered.out")" "1"
expect "... and nothing of it is left in the temporary folder" "$(leftovers)" ""
expect "a signed file that is no Windows installer is refused (status 1)" "$(update text)" "1"
expect "... as an invalid installer" "$(tr -d '\r' < "$WORK/text.err")" "update probe: invalid updater binary format"
expect "... and nothing of it is left in the temporary folder" "$(leftovers)" ""
expect "the installed program is still $CURRENT" "$(installed_says)" \
  "up version=$CURRENT kind=nsis args=[--endpoint][$SITE/none]"

# ---- A program argument the installer would read as its own ----
# The NSIS installer takes its switches (/D= where to install, /S) from
# anywhere on its command line: a quote in one of the program's arguments
# would end it there and hand the rest to the installer. Such an update is
# refused before the installer starts.
status=0
wine "$INSTDIR/ostrevin.exe" --endpoint "$SITE/desktop/latest.json" --note 'x" /D=C:\elsewhere' \
  >"$WORK/quote.out" 2>"$WORK/quote.err" || status=$?
expect "an update with a program argument holding a double quote is refused (status 1)" "$status" "1"
expect "... saying why" "$(tr -d '\r' < "$WORK/quote.err")" \
  "update probe: the update cannot be handed to its installer with this program's argument \`x\" /D=C:\\elsewhere\`: \
it holds a double quote (\"), which the installer would read as the end of the argument; start the program without \
it to update"
expect "... after the whole download" "$(grep -c '"event":"Finished"' "$WORK/quote.out")" "1"
expect "... and nothing of it is left in the temporary folder" "$(leftovers)" ""
sleep 2  # what an installer started by mistake would do, it does at once
expect_true "... nothing was installed where the argument pointed" test ! -e "$(unix_path 'C:\elsewhere')"
expect "the installed program is still $CURRENT" "$(installed_says)" \
  "up version=$CURRENT kind=nsis args=[--endpoint][$SITE/none]"

# ---- The update ----
: > "$REPORT"
expect "the update hands over to the installer and ends with status 0" "$(update desktop)" "0"
expect "... after the check found $NEXT" \
  "$(sed -n 's/^check .*"version":"\([^"]*\)".*/\1/p' "$WORK/desktop.out" | tr -d '\r')" "$NEXT"
expect "... and the download finished" "$(grep -c '"event":"Finished"' "$WORK/desktop.out")" "1"
expect_true "the installer starts the new version" wait_for_line "$REPORT" "version=$NEXT"
expect "... with the program's arguments, each as it was" "$(tr -d '\r' < "$REPORT")" \
  "up version=$CURRENT kind=nsis args=[--endpoint][$SITE/desktop/latest.json][--report][$REPORT_W]
up version=$NEXT kind=nsis args=[--endpoint][$SITE/desktop/latest.json][--report][$REPORT_W]"
expect "the installed program is $NEXT now" "$(installed_says)" \
  "up version=$NEXT kind=nsis args=[--endpoint][$SITE/none]"
expect "the Uninstall entry names $NEXT" "$(reg_value DisplayVersion)" "$NEXT"
expect "the new version finds no newer one" "$(update desktop)" "3"
# What the checks above would have seen, had a refused download been written.
expect "the installer that ran sits in its update's own temporary folder" \
  "$(cd "$TEMP_DIR" && ls Ostrevin-"$NEXT"-updater-*/ 2>/dev/null | tr -d '\n')" "Ostrevin-$NEXT-installer.exe"

# ---- The same from the Windows Installer package, in a fresh prefix ----
fresh_prefix
trust_in_prefix "$WORK/ca/ca.pem"
wine msiexec /i "$(win_path "$WORK/ostrevin-$CURRENT.msi")" /quiet
expect "the installed program is $CURRENT from the Windows Installer package" \
  "$(installed_says)" "up version=$CURRENT kind=msi args=[--endpoint][$SITE/none]"
: > "$REPORT"
expect "the update hands over to Windows Installer and ends with status 0" "$(update desktop-msi)" "0"
expect_true "the package starts the new version" wait_for_line "$REPORT" "version=$NEXT"
expect "... with the program's arguments, each as it was" "$(tr -d '\r' < "$REPORT")" \
  "up version=$CURRENT kind=msi args=[--endpoint][$SITE/desktop-msi/latest.json][--report][$REPORT_W]
up version=$NEXT kind=msi args=[--endpoint][$SITE/desktop-msi/latest.json][--report][$REPORT_W]"
expect "the installed program is $NEXT now" "$(installed_says)" \
  "up version=$NEXT kind=msi args=[--endpoint][$SITE/none]"
expect "one Add/Remove Programs entry, naming $NEXT" "$(uninstall_entries)" "Ostrevin $NEXT;"
expect "the new version finds no newer one" "$(update desktop-msi)" "3"
expect "the package that ran sits in its update's own temporary folder" \
  "$(cd "$TEMP_DIR" && ls Ostrevin-"$NEXT"-updater-*/ 2>/dev/null | tr -d '\n')" "Ostrevin-$NEXT-installer.msi"

finish
