"""What a page the program does not trust may try: the game page calling host
commands or flooding the host, a server asking for a password, and a frame of
another site prompting or speaking as the service."""
import time

from harness import processes
from harness.display import map_state, send_delete_request, windows_named
from harness.report import note
from harness.wait import Failure, until
from journeys import close_game, open_game_page
from program import SERVICE_ORIGIN, test
from sites import auth_site, probe_site

GAME_COMMANDS = [
    ("load_session_token", {}),
    ("save_session_token", {"token": "stolen"}),
    ("clear_session_token", {}),
    ("open_game_window", {"bridgeUrl": "/", "performanceMode": False}),
    ("close_game_window", {}),
    ("plugin:updater|check", {}),
    ("plugin:updater|download_and_install", {}),
    ("plugin:process|restart", {}),
    ("plugin:process|exit", {"code": 0}),
    ("plugin:opener|open_url", {"url": "https://example.org/"}),
    ("plugin:event|listen", {"event": "game-closed", "handler": 1}),
    ("plugin:window|close", {}),
    ("plugin:window|set_fullscreen", {"value": False}),
    ("plugin:app|version", {}),
]


@test
def game_window_pages_are_refused_every_host_command(program):
    driver = program.start()
    handle, game_x = open_game_page(driver)
    for command, args in GAME_COMMANDS:
        outcome = driver.run_async("""
            const done = arguments[arguments.length - 1];
            const bridge = window.hostBridge;
            if (!bridge) { done('no bridge'); return; }
            bridge.invoke(arguments[0], arguments[1]).then(
                (v) => done('accepted: ' + JSON.stringify(v)), (e) => done('refused: ' + String(e)));
            setTimeout(() => done('no answer'), 20000);""", command, args)
        if not (outcome == "no bridge" or outcome.startswith("refused")):
            raise Failure(f"the game page's {command} was {outcome}")
    if map_state(game_x) != "IsViewable":
        raise Failure("a refused command changed the game window")
    close_game(driver, game_x)
    driver.wait_screen("home")
    driver.quit()


@test
def http_authentication_in_the_game_window_ends_with_the_servers_page(program):
    with auth_site() as site:
        driver = program.start()
        open_game_page(driver)
        driver.run("location.href = arguments[0]", site.origin + "/locked")
        # A password prompt would hold the window before the server's page.
        until(lambda: driver.run("return [location.href, document.title]"),
              "the server's 401 page, not a password prompt", timeout=20,
              check=lambda shown: shown == [site.origin + "/locked", "server-401"])
        driver.quit()


FLOOD = """
    const done = arguments[arguments.length - 1];
    const big = 'x'.repeat(16 << 20);
    const deep = '['.repeat(1 << 20) + ']'.repeat(1 << 20);
    const handlers = (window.webkit && window.webkit.messageHandlers) || {};
    const names = ['ostrevin', 'ostrevinFirstFrame'].filter((n) => handlers[n]);
    window.ovFlood = { posted: 0, refused: 0, names };
    setTimeout(async () => {
      for (let i = 0; i < 24; i++) {
        for (const text of [big, deep]) {
          for (const n of names) { try { handlers[n].postMessage(text); window.ovFlood.posted++; } catch (e) {} }
          try { await hostBridge.invoke('load_session_token', { text }); } catch (e) { window.ovFlood.refused++; }
        }
        await new Promise((r) => setTimeout(r, 0));
      }
      window.ovFlood.done = true;
    }, 0);
    done(names);"""


def peak_kib(pid):
    return int(processes.status(pid)["VmHWM"].split()[0])


@test(passes=("wayland",))
def a_flood_from_the_game_page_leaves_the_host_answering(program):
    driver = program.start()
    handle, _ = open_game_page(driver)
    pid = program.pid()
    before = peak_kib(pid)
    driver.run_async(FLOOD)
    answers = []  # how long each look at the page took, failed ones too

    def flood_state():
        started = time.monotonic()
        try:
            return driver.run("return window.ovFlood")
        finally:
            answers.append(time.monotonic() - started)
    state = until(flood_state, "the flood to end", timeout=120, interval=0.2,
                  check=lambda state: state and state.get("done"))
    slowest = max(answers)
    # The launcher too: its page still calls the host.
    driver.switch(driver.launcher)
    started = time.monotonic()
    token = driver.run_async("const done = arguments[arguments.length - 1];"
                             "hostBridge.invoke('load_session_token').then((v) => done(typeof v), (e) => done(String(e)));")
    slowest = max(slowest, time.monotonic() - started)
    peak = peak_kib(pid)
    note(f"flood: {state}, host peak {before // 1024} -> {peak // 1024} MiB, slowest answer {slowest:.2f} s")
    if state["refused"] != 48:
        raise Failure(f"the game page's calls were not all refused: {state}")
    if slowest > 2.0:
        raise Failure(f"the windows took {slowest:.1f} s to answer during the flood")
    if peak - before > 48 * 1024:
        raise Failure(f"the host's peak grew by {(peak - before) // 1024} MiB during the flood")
    if token not in ("string", "object"):
        raise Failure(f"the launcher's own call failed after the flood: {token}")
    driver.switch(handle)
    driver.quit()


@test
def a_frame_of_another_site_cannot_prompt_or_speak_as_the_service(program):
    with probe_site() as site:
        driver = program.start()
        handle, game_x = open_game_page(driver)
        driver.run("window.ovFrameSaid = []; addEventListener('message', (e) => ovFrameSaid.push(e.data));"
                   "const frame = document.createElement('iframe'); frame.src = arguments[0];"
                   "document.body.appendChild(frame);", site.origin + "/frame.html")
        # The prompt is answered at once, as cancelled, without a window; the
        # alert after it is shown, headed so that it does not pass for the
        # service's. (While it is open WebDriver runs no script.)
        heading = f"{SERVICE_ORIGIN}, or a site shown inside it, says"
        dialog = until(lambda: next(iter(windows_named(heading)), None),
                       "the alert headed as possibly another site's", timeout=20)
        if windows_named(f"{SERVICE_ORIGIN} says"):
            raise Failure("a dialog is headed as the service's own")
        send_delete_request(dialog)
        said = until(lambda: driver.run("return ovFrameSaid.length >= 2 && ovFrameSaid"),
                     "the frame's dialogs answered", timeout=20)
        if said != [{"prompt": "cancelled"}, {"alert": "answered"}]:
            raise Failure(f"the frame's dialogs were answered {said}")
        close_game(driver, game_x, handle)
        driver.quit()
