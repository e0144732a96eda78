"""What a player does with the program, step by step through its pages:
register, sign in and out, open the game, play a round, close the game; and
pictures of what the pages show, kept when OSTREVIN_E2E_SHOTS names a folder."""
import os
import subprocess
import time

from harness.display import map_state, send_delete_request, viewable_windows
from harness.report import note
from harness.wait import Failure, until
from program import SHOTS

WINDOW_NAME = "Ostrevin"  # the title of both windows


def program_windows():
    return viewable_windows(WINDOW_NAME)


_nicknames = [0]


def new_nickname():
    _nicknames[0] += 1
    return f"e2e_{os.getpid() % 10000}_{_nicknames[0]}"


def register(driver, nickname):
    driver.wait_screen("login")
    driver.click('[data-go="register"]')
    driver.wait_screen("register")
    driver.type('#register-form input[name="nickname"]', nickname)
    driver.type('#register-form input[name="email"]', nickname + "@example.org")
    driver.type('#register-form input[name="password"]', "correct horse")
    driver.click("#register-form .asplit-submit")
    driver.wait_screen("home")


def sign_in(driver, nickname, remember):
    driver.wait_screen("login")
    driver.type('#login-form input[name="login"]', nickname)
    driver.type('#login-form input[name="password"]', "correct horse")
    if driver.run("return document.querySelector('input[name=remember]').checked") != remember:
        driver.click('input[name="remember"]')
    driver.click("#login-form .asplit-submit")
    driver.wait_screen("home")


def sign_out(driver):
    driver.click("#logout-btn")
    driver.wait_screen("login")


def set_performance_mode(driver, on):
    driver.run("localStorage.setItem('ov_desktop_perf', arguments[0] ? '1' : '0'); location.reload();", on)
    driver.wait_screen("home")


def page_visibility(driver, handle):
    driver.switch(handle)
    return driver.run("return document.visibilityState")


def open_game(driver):
    """Presses play; returns (game handle, game X window or None on Wayland)."""
    wayland = driver.desktop.wayland
    launcher_windows = [] if wayland else program_windows()
    until(lambda: driver.find("#play-btn:not([disabled])"), "the play button")
    # The page's own click, dispatched after the call returns: a synthesised
    # pointer click can stay unanswered when its window hides in the middle of it.
    driver.run("setTimeout(() => { window.ovPlayPressed = performance.timeOrigin + performance.now();"
               " document.getElementById('play-btn').click(); }, 0)")
    handle = until(lambda: next((h for h in driver.handles() if h != driver.launcher), None), "the game window")
    if wayland:
        # No client sees another's windows there: the pages tell what is shown.
        until(lambda: page_visibility(driver, driver.launcher) == "hidden", "the launcher to hide")
        until(lambda: page_visibility(driver, handle) == "visible", "the game window on screen")
        driver.switch(driver.launcher)
        return handle, None
    game_x = until(lambda: next((w for w in program_windows() if w not in launcher_windows), None),
                   "the game window on screen")
    until(lambda: all(map_state(w) != "IsViewable" for w in launcher_windows), "the launcher to hide")
    return handle, game_x


def open_game_page(driver):
    """A new user presses play; returns (game handle, game X window) with the
    game window's driver on its loaded page."""
    register(driver, new_nickname())
    handle, game_x = open_game(driver)
    driver.switch(handle)
    until(lambda: driver.run("return document.readyState === 'complete' && location.pathname === '/'"),
          "the game page")
    return handle, game_x


def play_round(driver, handle):
    """Plays a round in the game window until one has a hit (at most three:
    on a busy machine a short round can end before the first click lands);
    returns the last round's saved score and its hits."""
    driver.switch(handle)
    until(lambda: driver.run("return location.pathname === '/' && document.readyState === 'complete' && "
                             "!!document.getElementById('start-btn') && "
                             "!document.getElementById('who').textContent.startsWith('Not signed in')"),
          "the signed-in game page")
    for attempt in range(3):
        # The game page keeps the last round's save state until the next one is saved.
        driver.run("document.getElementById('save-status').dataset.state = 'idle'")
        driver.click("#start-btn")
        # Clicks targets for as long as the round lasts (its start button is
        # disabled meanwhile), and no longer than a round can.
        round_end = time.monotonic() + 10
        hits = 0
        misses = []
        while time.monotonic() < round_end and driver.run("return document.getElementById('start-btn').disabled"):
            try:
                # The round may end between the look at its state and the
                # click, and then no target comes back: do not wait long for one.
                driver.click("#arena .target", timeout=1)
                hits += 1
            except Failure as failure:
                misses.append(str(failure)[:300])
        saved = until(lambda: driver.run("const s = document.getElementById('save-status');"
                                         "return s.dataset.state === 'saved' ? s.dataset.score : ''"),
                      "the round's score to be saved")
        if hits:
            break
        note(f"round {attempt + 1} had no hit; the last click errors: {misses[-3:]}")
    return int(saved), hits


def close_game(driver, game_x, handle=None):
    if game_x:
        send_delete_request(game_x)
        until(lambda: map_state(game_x) != "IsViewable", "the game window to close")
    else:
        # The web view's close request takes the close button's path.
        driver.switch(handle)
        driver.close_window()
    until(lambda: driver.launcher in driver.handles() and len(driver.handles()) == 1, "the game handle to go")
    driver.switch(driver.launcher)
    if game_x:
        until(program_windows, "the launcher to come back")
    else:
        until(lambda: driver.run("return document.visibilityState") == "visible", "the launcher to come back")
    driver.wait_screen("home")


def shown_scores(driver):
    return driver.run("return Array.from(document.querySelectorAll('.evo-run-score, .evo-single strong, "
                      ".evo-sparkline-last')).map(e => e.textContent)")


def shows_score(driver, score):
    """Whether the progress panel shows the score, whatever digit grouping it uses."""
    return any("".join(c for c in text if c.isdigit()) == str(score) for text in shown_scores(driver))


def fixed_target(driver):
    """Covers the game page with one element the next steps click."""
    driver.run("""const t = document.createElement('div'); t.id = 'ov-e2e-target';
             t.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:rgba(0,0,0,0.01)';
             document.body.appendChild(t);""")


NUDGE_ON = """
    if (!document.getElementById('ov-e2e-nudge')) {
      const nudge = document.createElement('div');
      nudge.id = 'ov-e2e-nudge';
      nudge.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;' +
                            'z-index:2147483647;background:#000;opacity:0.004';
      nudge.animate([{opacity: 0.004}, {opacity: 0.002}], {duration: 200, iterations: Infinity});
      document.documentElement.appendChild(nudge);
    }"""


def screenshot(driver, name):
    """Keeps what the current window's page shows (the web engine's own
    rendering: an X capture misses accelerated content)."""
    if not SHOTS:
        return
    if driver.desktop.name != "x11":
        name = driver.desktop.name.replace("@", "-scale") + "-" + name
    os.makedirs(SHOTS, exist_ok=True)
    # The engine takes the picture after its next paint, and a page that
    # paints on the CPU and has nothing to change never paints again: a
    # pixel that keeps changing (and cannot be seen) makes sure one comes.
    driver.run(NUDGE_ON)
    try:
        png = driver.screenshot_png()
    finally:
        driver.run("document.getElementById('ov-e2e-nudge')?.remove()")
    subprocess.run(["convert", "png:-", "-strip", "-colors", "256", "PNG8:" + os.path.join(SHOTS, name + ".png")],
                   input=png, timeout=60, check=True)
