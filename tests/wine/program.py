#!/usr/bin/env python3
"""The real program under wine, as the NSIS installer of
tools/release/build-installers.sh installs it into a fresh prefix:

- with no web engine runtime, ostrevin.exe shows its missing-runtime message
  (found and answered by tests/wine/helpers/answer_message_box.cpp within 10 s),
  then ends with a non-zero status and writes nothing of the user's data;
- with the stand-in engine (tests/webview2_standin, the build's
  webview2-standin folder) behind the SDK's real WebView2Loader.dll the
  program carries, it starts: the launcher's controller, its page answered
  from the built-in table (200, the content policy), a page call reaching a
  host command and its answer coming back, the page's call that opens the
  game window (its controller and its navigation), and the way back when the
  game window closes; closing the launcher ends it with status 0.

The loader reaches the stand-in for a program that names no browser folder
through the machine policy HKLM\\Software\\Policies\\Microsoft\\Edge\\WebView2\\
BrowserExecutableFolder, a value named by the program's file name: this
test sets it in its throw-away prefix; the program never does. The stand-in
plays the page (OSTREVIN_STANDIN_SCRIPT) and records what the program did
(OSTREVIN_STANDIN_LOG, one JSON object a line).

    tests/wine/program.py [BUILD_DIR]    (default build-windows)
"""
import json
import re
import shutil
import subprocess
import sys

from winetest import main, need

POLICY_KEY = r"HKLM\Software\Policies\Microsoft\Edge\WebView2\BrowserExecutableFolder"
TOKEN = "pageToken_1234"
# The page's calls as its bridge script posts them: listen for the game
# window's return, ask for the remembered sign-in, open the game window.
PAGE_CALLS = {
    1: '{"cmd":"plugin:event|listen","args":{"event":"game-closed","handler":7}}',
    2: '{"cmd":"load_session_token","args":{}}',
    3: '{"cmd":"open_game_window","args":{"bridgeUrl":"https://localhost:8443/play?from=launcher",'
       '"performanceMode":false}}',
}


def first(values, default=None):
    return next(iter(values), default)


def checks(t):
    setup_exe = need(t.build / "installers" / f"Ostrevin-{t.current}-setup.exe",
                     "tools/release/build-installers.sh builds it")
    standin = t.build / "webview2-standin"
    need(standin / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", "tests/wine/build.py builds the stand-in engine")
    shutil.copy(t.helpers / "answer_message_box.exe", t.work / "answer_message_box.exe")

    # The installer's engine set-up runs only where no runtime is registered:
    # registered here, so it stays out of this test (engine_setup.py proves it).
    t.pretend_runtime_installed()
    t.expect("the real program's installer installs (status 0)", t.wine(setup_exe, "/S"), 0)
    program = t.instdir / "ostrevin.exe"
    t.expect_true("... the program", program.is_file())

    # ---- No runtime: the message, then a non-zero status ----
    running = t.start(program, output=t.work / "missing.out")
    answer_status = t.wine(t.work / "answer_message_box.exe", "Ostrevin", "no", "10", output=t.work / "box.txt")
    box = t.read(t.work / "box.txt").splitlines()
    t.expect("with no runtime the program shows its message within 10 s, which is answered", answer_status, 0)
    t.expect("... naming what is missing", first(line[5:] for line in box if line.startswith("text=")),
             "Ostrevin cannot start: the WebView2 Runtime, the web engine that shows its windows, is not installed "
             "on this computer.")
    t.expect("... and offering the installed engine set-up",
             "\n".join(line[8:] for line in box if line.startswith("buttons=")), "yes no")
    if answer_status != 0:
        running.terminate()
    t.expect("... then the program ends with status 1", running.wait(), 1)
    t.expect_true("... having written nothing of the user's data", not t.data.exists())

    # ---- The stand-in engine behind the real loader ----
    t.set_value(POLICY_KEY, "ostrevin.exe", t.windows_path(standin))
    log = t.work / "standin.log"
    ready = t.work / "page-ready"
    (t.work / "script.txt").write_text(f"""\
# The launcher's page is up once its first document completed.
wait-view 1
wait-source 1 http://ostrevin.localhost/
wait-event NavigationCompleted 1
# The test writes the page's calls once it read the bridge's secret from the
# init script the program added.
wait-file {t.windows_path(ready)}
message-file 1 {t.windows_path(t.work / "call-1.txt")}
wait-call ExecuteScript "{TOKEN}",0,1,
message-file 1 {t.windows_path(t.work / "call-2.txt")}
wait-call ExecuteScript "{TOKEN}",0,2,
message-file 1 {t.windows_path(t.work / "call-3.txt")}
wait-view 2
wait-event NavigationCompleted 2
wait-call ExecuteScript "{TOKEN}",0,3,
# The player closes the game window; the launcher hears of it.
close-request 2
wait-call ExecuteScript "{TOKEN}",2,7,
close-request 1
""")
    running = t.start(program, output=t.work / "program.out",
                      env={"OSTREVIN_STANDIN_SCRIPT": t.windows_path(t.work / "script.txt"),
                           "OSTREVIN_STANDIN_LOG": t.windows_path(log)})

    def records():
        """The stand-in's log, one object a line (a line it is still writing left out)."""
        found = []
        for line in t.read(log).splitlines():
            try:
                found.append(json.loads(line))
            except ValueError:
                continue
        return found

    def secret():
        for record in records():
            if record.get("call") == "AddScriptToExecuteOnDocumentCreated":
                named = re.search(r"var SECRET = '([A-Za-z0-9_-]+)'", record.get("text") or "")
                if named:
                    return named.group(1)
        return ""

    if t.eventually(secret, "the bridge's secret in the stand-in's log"):
        page_secret = secret()
        for number, call in PAGE_CALLS.items():
            (t.work / f"call-{number}.txt").write_text(f"{page_secret}:{TOKEN}:{number}\n{call}")
        ready.touch()
    try:
        status = running.wait(timeout=120)
    except subprocess.TimeoutExpired:
        running.terminate()
        status = running.wait()

    log_records = records()

    def select(**fields):
        return [r for r in log_records if all(r.get(name) == value for name, value in fields.items())]

    launcher_page = select(event="WebResourceRequested", view=1, uri="http://ostrevin.localhost/index.html")
    headers = [header for r in launcher_page for header in r.get("headers") or []]

    def answers(view):
        """The lines of the scripts the host ran in that view's page."""
        return [line for r in select(call="ExecuteScript", view=view) for line in (r.get("text") or "").splitlines()]

    def reply_to(kind, number):
        """The bridge's answer of that kind to the page's call."""
        return first((a for a in answers(1) if f'window["__ostrevinHostReply"]("{TOKEN}",{kind},{number},' in a), "")

    t.expect_true("the bridge's init script names a secret", secret())
    t.expect("the loader handed the program the stand-in's environment",
             first(r["environment"] for r in select(environment="created")), "created")
    t.expect("the script ran to its end",
             [r.get("status") for r in log_records if r.get("script") is not None and r.get("status") != "done"],
             ["finished"])
    t.expect("two controllers: the launcher's and the game window's",
             [[r["controller"], r.get("view")] for r in log_records if r.get("controller") is not None],
             [["created", 1], ["created", 2]])
    t.expect("the launcher's page is answered from the built-in table with status 200",
             first([r.get("answered"), r.get("status")] for r in launcher_page), [True, 200])
    t.expect("... as HTML", first(value for name, value in headers if name.lower() == "content-type"), "text/html")
    t.expect_true("... with the content policy", re.match(
        r"default-src 'none'; script-src 'self';.* connect-src 'self' https://localhost:8443;",
        first(value for name, value in headers if name == "Content-Security-Policy") or ""))
    body = "\n".join(str(r.get("body")) for r in launcher_page)
    t.expect_true("... and the launcher's document",
                  body.startswith("<!doctype html>") or "<html" in "\n".join(body.splitlines()[:3]).lower())
    t.expect("the page's calls reached the host",
             [r.get("delivered") for r in select(event="WebMessageReceived", view=1)], [True, True, True])
    t.expect("a host command answers the page through the bridge (no sign-in remembered yet)", reply_to(0, 2),
             f'window["__ostrevinHostReply"]&&window["__ostrevinHostReply"]("{TOKEN}",0,2,null);')
    t.expect_true("the listener is registered", reply_to(0, 1))
    t.expect("the game window's controller navigates to the game",
             first([r.get("uri"), r.get("cancel") or False] for r in select(event="NavigationStarting", view=2)),
             ["https://localhost:8443/play?from=launcher", False])
    t.expect("... and the game page completes",
             first(r.get("success") for r in select(event="NavigationCompleted", view=2)), True)
    t.expect("... while the game window's bridge is a guest's, without the secret",
             sum(1 for r in select(call="AddScriptToExecuteOnDocumentCreated", view=2)
                 for line in (r.get("text") or "").splitlines()
                 if "var GUEST = true;" in line or "var SECRET = '';" in line), 2)
    t.expect_true("the open call is answered once the window is there", reply_to(0, 3))
    t.expect_true('when the game window closes, the launcher\'s page hears "game-closed"',
                  '{"event":"game-closed","id":' in reply_to(2, 7))
    t.expect("closing the launcher ends the program with status 0", status, 0)
    t.expect("the engine's data goes to the user's local application data, named by the identifier",
             first(r.get("user_data_folder") for r in log_records if r.get("loader_call") is not None),
             t.wine_variable("LOCALAPPDATA") + "\\com.ostrevin.desktop")


if __name__ == "__main__":
    sys.exit(main("program-tests", checks))
