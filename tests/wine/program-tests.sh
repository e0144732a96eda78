#!/usr/bin/env bash
# The real program under wine, as the NSIS installer of
# tools/release/build-installers.sh installs it into a fresh prefix:
#
# - with no web engine runtime, ostrevin.exe shows its missing-runtime message
#   (found and answered by tests/wine/helpers/answer_message_box.cpp within 10 s),
#   then ends with a non-zero status and writes nothing of the user's data;
# - with the stand-in engine (tests/webview2_standin, the build's
#   webview2-standin folder) behind the SDK's real WebView2Loader.dll the
#   program carries, it starts: the launcher's controller, its page answered
#   from the built-in table (200, the content policy), a page call reaching a
#   host command and its answer coming back, the page's call that opens the
#   game window (its controller and its navigation), and
#   the way back when the game window closes; closing the launcher ends it
#   with status 0.
#
# The loader reaches the stand-in for a program that names no browser folder
# through the machine policy HKLM\Software\Policies\Microsoft\Edge\WebView2\
# BrowserExecutableFolder, a value named by the program's file name: this
# test sets it in its throw-away prefix; the program never does. The stand-in
# plays the page (OSTREVIN_STANDIN_SCRIPT) and records what the program did
# (OSTREVIN_STANDIN_LOG, one JSON object a line).
#
#   tests/wine/program-tests.sh [BUILD_DIR]    (default build-windows)
set -euo pipefail
NAME=program-tests
BUILD_DIR=$(cd "${1:-build-windows}" && pwd)
source "$(dirname "$0")/wine-prefix.sh"
SETUP_EXE=$BUILD_DIR/installers/Ostrevin-$CURRENT-setup.exe
STANDIN=$BUILD_DIR/webview2-standin
[ -f "$SETUP_EXE" ] || { echo "$NAME: no $SETUP_EXE (tools/release/build-installers.sh builds it)" >&2; exit 1; }
[ -f "$STANDIN/EBWebView/x64/EmbeddedBrowserWebView.dll" ] ||
  { echo "$NAME: no stand-in engine in $STANDIN (tests/wine/build.py builds it)" >&2; exit 1; }
command -v jq >/dev/null || { echo "$NAME: jq is missing (tools/dev/install-deps.sh installs it)" >&2; exit 1; }
cp "$HELPERS/answer_message_box.exe" "$WORK/answer_message_box.exe"

RUNTIME_KEY='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
POLICY_KEY='HKLM\Software\Policies\Microsoft\Edge\WebView2\BrowserExecutableFolder'
start_prefix
# The installer's engine set-up runs only where no runtime is registered:
# registered here, so it stays out of this test (engine-setup-tests.sh proves
# it), and a proxy that refuses every connection keeps anything from leaving
# the machine all the same.
wine reg add "$RUNTIME_KEY" /v pv /d 130.0.2849.80 /f >/dev/null 2>&1
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9
status=0
wine "$SETUP_EXE" /S || status=$?
expect "the real program's installer installs (status 0)" "$status" "0"
PROGRAM=$INSTDIR/ostrevin.exe
expect_true "... the program" test -f "$PROGRAM"

# ---- No runtime: the message, then a non-zero status ----
status=0
wine "$PROGRAM" >"$WORK/missing.out" 2>&1 &
program=$!
answer_status=0
wine "$WORK/answer_message_box.exe" Ostrevin no 10 >"$WORK/box.txt" 2>&1 || answer_status=$?
expect "with no runtime the program shows its message within 10 s, which is answered" "$answer_status" "0"
expect "... naming what is missing" "$(tr -d '\r' < "$WORK/box.txt" | sed -n 's/^text=//p' | head -n1)" \
  "Ostrevin cannot start: the WebView2 Runtime, the web engine that shows its windows, is not installed on this computer."
expect "... and offering the installed engine set-up" "$(tr -d '\r' < "$WORK/box.txt" | sed -n 's/^buttons=//p')" "yes no"
[ "$answer_status" -eq 0 ] || kill "$program" 2>/dev/null || true
wait "$program" || status=$?
expect "... then the program ends with status 1" "$status" "1"
expect_true "... having written nothing of the user's data" test ! -e "$DATA"

# ---- The stand-in engine behind the real loader ----
wine reg add "$POLICY_KEY" /v ostrevin.exe /d "$(win_path "$STANDIN")" /f >/dev/null 2>&1
LOG=$WORK/standin.log
READY=$WORK/page-ready
TOKEN=pageToken_1234
cat > "$WORK/script.txt" <<EOF
# The launcher's page is up once its first document completed.
wait-view 1
wait-source 1 http://ostrevin.localhost/
wait-event NavigationCompleted 1
# The test writes the page's calls once it read the bridge's secret from the
# init script the program added.
wait-file $(win_path "$READY")
message-file 1 $(win_path "$WORK/call-1.txt")
wait-call ExecuteScript "$TOKEN",0,1,
message-file 1 $(win_path "$WORK/call-2.txt")
wait-call ExecuteScript "$TOKEN",0,2,
message-file 1 $(win_path "$WORK/call-3.txt")
wait-view 2
wait-event NavigationCompleted 2
wait-call ExecuteScript "$TOKEN",0,3,
# The player closes the game window; the launcher hears of it.
close-request 2
wait-call ExecuteScript "$TOKEN",2,7,
close-request 1
EOF
export OSTREVIN_STANDIN_SCRIPT OSTREVIN_STANDIN_LOG
OSTREVIN_STANDIN_SCRIPT=$(win_path "$WORK/script.txt")
OSTREVIN_STANDIN_LOG=$(win_path "$LOG")
status=0
wine "$PROGRAM" >"$WORK/program.out" 2>&1 &
program=$!
secret() {
  jq -r 'select(.call == "AddScriptToExecuteOnDocumentCreated") | .text
         | capture("var SECRET = '"'"'(?<s>[A-Za-z0-9_-]+)'"'"'").s' "$LOG" 2>/dev/null | head -n1
}
have_secret() { [ -n "$(secret)" ]; }
if wait_until 60 have_secret; then
  SECRET=$(secret)
  # The page's calls as its bridge script posts them: listen for the game
  # window's return, ask for the remembered sign-in, open the game window.
  call() {  # ID JSON
    printf '%s:%s:%s\n%s' "$SECRET" "$TOKEN" "$1" "$2" > "$WORK/call-$1.txt"
  }
  call 1 '{"cmd":"plugin:event|listen","args":{"event":"game-closed","handler":7}}'
  call 2 '{"cmd":"load_session_token","args":{}}'
  call 3 '{"cmd":"open_game_window","args":{"bridgeUrl":"https://localhost:8443/play?from=launcher","performanceMode":false}}'
  touch "$READY"
fi
ended() { ! kill -0 "$program" 2>/dev/null; }
wait_until 120 ended || { kill "$program" 2>/dev/null || true; }
wait "$program" || status=$?
CLEANUP_HOOKS+=("unset OSTREVIN_STANDIN_SCRIPT OSTREVIN_STANDIN_LOG")
[ -f "$LOG" ] || : > "$LOG"
# q FILTER: the log's lines that FILTER selects, as compact JSON, one a line.
q() { jq -c "$1" "$LOG" 2>/dev/null; }

expect_true "the bridge's init script names a secret" have_secret
expect "the loader handed the program the stand-in's environment" \
  "$(q 'select(.environment == "created") | .environment' | head -n1)" '"created"'
expect "the script ran to its end" "$(q 'select(.script != null and .status != "done") | .status')" '"finished"'
expect "two controllers: the launcher's and the game window's" \
  "$(q 'select(.controller != null) | [.controller, .view]' | tr '\n' ' ')" '["created",1] ["created",2] '
launcher_page='select(.event == "WebResourceRequested" and .view == 1 and .uri == "http://ostrevin.localhost/index.html")'
expect "the launcher's page is answered from the built-in table with status 200" \
  "$(q "$launcher_page | [.answered, .status]" | head -n1)" '[true,200]'
expect "... as HTML" \
  "$(q "$launcher_page | .headers[] | select(.[0] | ascii_downcase == \"content-type\") | .[1]" | head -n1)" \
  '"text/html"'
expect "... with the content policy" \
  "$(q "$launcher_page | .headers[] | select(.[0] == \"Content-Security-Policy\") | .[1]" | head -n1 |
     grep -c "^\"default-src 'none'; script-src 'self';.* connect-src 'self' https://localhost:8443;")" "1"
expect_true "... and the launcher's document" bash -c "[ \"\$(jq -r '$launcher_page | .body' '$LOG' | head -c 15)\" = '<!doctype html>' ] ||
  jq -r '$launcher_page | .body' '$LOG' | head -n 3 | grep -qi '<html'"
expect "the page's calls reached the host" \
  "$(q 'select(.event == "WebMessageReceived" and .view == 1) | .delivered' | tr '\n' ' ')" "true true true "
# answers VIEW: the scripts the host ran in that view's page, one a line.
answers() { jq -r "select(.call == \"ExecuteScript\" and .view == $1) | .text" "$LOG" 2>/dev/null; }
reply_to() {  # KIND ID: the bridge's answer of that kind to the page's call
  answers 1 | grep -F "window[\"__ostrevinHostReply\"](\"$TOKEN\",$1,$2," | head -n1
}
expect "a host command answers the page through the bridge (no sign-in remembered yet)" \
  "$(reply_to 0 2)" "window[\"__ostrevinHostReply\"]&&window[\"__ostrevinHostReply\"](\"$TOKEN\",0,2,null);"
expect_true "the listener is registered" test -n "$(reply_to 0 1)"
expect "the game window's controller navigates to the game" \
  "$(q 'select(.event == "NavigationStarting" and .view == 2) | [.uri, (.cancel // false)]' | head -n1)" \
  '["https://localhost:8443/play?from=launcher",false]'
expect "... and the game page completes" \
  "$(q 'select(.event == "NavigationCompleted" and .view == 2) | .success' | head -n1)" "true"
expect "... while the game window's bridge is a guest's, without the secret" \
  "$(jq -r 'select(.call == "AddScriptToExecuteOnDocumentCreated" and .view == 2) | .text' "$LOG" 2>/dev/null |
     grep -c -e "var GUEST = true;" -e "var SECRET = '';")" "2"
expect_true "the open call is answered once the window is there" test -n "$(reply_to 0 3)"
expect_true "when the game window closes, the launcher's page hears \"game-closed\"" \
  bash -c '[[ $1 == *'"'"'{"event":"game-closed","id":'"'"'* ]]' _ "$(reply_to 2 7)"
expect "closing the launcher ends the program with status 0" "$status" "0"
expect "the engine's data goes to the user's local application data, named by the identifier" \
  "$(q 'select(.loader_call != null) | .user_data_folder' | head -n1)" \
  "\"$(wine_variable LOCALAPPDATA | sed 's/\\/\\\\/g')\\\\com.ostrevin.desktop\""

finish
