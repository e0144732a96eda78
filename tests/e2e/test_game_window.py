"""The game window: its two display modes on X and on Wayland, a round played
in it and its score back on the launcher, the page's own full screen, and
pointer lock."""
from harness.display import SCREEN, decorated, display_size, pixel, window_geometry, window_property
from harness.wait import Failure, until
from journeys import (close_game, fixed_target, new_nickname, open_game, open_game_page, play_round, register,
                      screenshot, set_performance_mode, shows_score)
from program import test

PROBE_ON = """
    const done = arguments[arguments.length - 1];
    document.getElementById('ov-e2e-probe')?.remove();
    const probe = document.createElement('div');
    probe.id = 'ov-e2e-probe';
    probe.style.cssText = 'position:fixed;inset:0;background:#ff00ff;z-index:2147483647';
    document.documentElement.appendChild(probe);
    requestAnimationFrame(() => requestAnimationFrame(() => done(
        [innerWidth, innerHeight, screen.width, screen.height, devicePixelRatio])));"""

MAGENTA = (255, 0, 255)


def shows_launcher_page(capture):
    """Whether the capture shows a screen of the launcher page: its nearly
    black background, which neither the compositor nor GTK draws, and its red
    button."""
    _, _, pixels = capture
    step = 3 * 7
    samples = len(pixels) // step
    dark = sum(1 for i in range(0, len(pixels), step) if max(pixels[i:i + 3]) < 24)
    red = sum(1 for i in range(0, len(pixels), step) if pixels[i] > 200 and pixels[i + 1] < 110 and pixels[i + 2] < 120)
    return dark > samples * 0.2 and red > samples * 0.001


def check_game_window_on_wayland(desktop, driver, handle, performance):
    """What the compositor shows: the game page (painted over in one colour)
    over the whole output, or the whole output less its panel and the
    window's title bar."""
    driver.switch(handle)
    until(lambda: driver.run("return document.readyState === 'complete'"), "the game page")
    scale = desktop.scale

    def shown():
        """(page view, capture size, corners) as the page and the compositor show them now."""
        view = driver.run_async(PROBE_ON)
        capture = desktop.capture()
        if not capture:
            return None
        width, height, _ = capture
        corners = {name: pixel(capture, px, py) for name, (px, py) in {
            "top left": (0, 0), "top right": (width - 1, 0),
            "bottom left": (0, height - 1), "bottom right": (width - 1, height - 1)}.items()}
        return view, (width, height), corners

    def fills_the_screen(seen):
        if not seen:
            return False
        view, size, corners = seen
        if size != SCREEN or view[4] != scale or view[2:4] != [SCREEN[0] // scale, SCREEN[1] // scale]:
            return False
        if performance:
            return view[:2] == view[2:4] and all(c == MAGENTA for c in corners.values())
        return (view[0] == view[2] and view[1] < view[3] and corners["bottom left"] == MAGENTA and
                corners["bottom right"] == MAGENTA and corners["top left"] != MAGENTA)
    # Full screen and maximising are the compositor's answers, after a while.
    until(shown, "the game window to fill the screen", timeout=20, interval=0.5, check=fills_the_screen)
    driver.run("document.getElementById('ov-e2e-probe').remove()")
    driver.switch(driver.launcher)


def game_window_mode_fault(game_x, performance):
    """What is wrong with the game window's state and decorations, or None."""
    state = window_property(game_x, "_NET_WM_STATE")
    hints = window_property(game_x, "_MOTIF_WM_HINTS")
    if performance:
        if "_NET_WM_STATE_FULLSCREEN" not in state:
            return f"performance mode is not full screen: {state}"
        if decorated(hints):
            return f"performance mode keeps its decorations: {hints}"
    else:
        if "_NET_WM_STATE_FULLSCREEN" in state:
            return f"normal mode is full screen: {state}"
        if "_NET_WM_STATE_MAXIMIZED_VERT" not in state or "_NET_WM_STATE_MAXIMIZED_HORZ" not in state:
            return f"normal mode is not maximised: {state}"
        if not decorated(hints):
            return f"normal mode has no decorations: {hints}"
    return None


def check_game_window_on_x(desktop, game_x, performance):
    # The window manager records the state it gave a window once it has
    # managed it, which can be a moment after the window became viewable.
    until(lambda: game_window_mode_fault(game_x, performance), "the game window's mode", timeout=10,
          check=lambda fault: fault is None)
    if desktop.window_manager:
        # What the player sees: the whole screen, or the screen less the
        # window manager's title bar and borders.
        screen_w, screen_h = display_size()

        def placed(geometry):
            left, top, width, height = geometry
            if performance:
                return geometry == (0, 0, screen_w, screen_h)
            return 0 <= left <= 10 and 0 < top <= 60 and screen_w - 20 <= width <= screen_w and \
                screen_h - 80 <= height < screen_h
        until(lambda: window_geometry(game_x), "the game window to fill the screen (x, y, width, height)",
              timeout=10, check=placed)


def check_game_window(desktop, driver, handle, game_x, performance):
    if desktop.wayland:
        check_game_window_on_wayland(desktop, driver, handle, performance)
    else:
        check_game_window_on_x(desktop, game_x, performance)


def round_trip(program, desktop, performance):
    driver = program.start()
    register(driver, new_nickname())
    set_performance_mode(driver, performance)
    handle, game_x = open_game(driver)
    check_game_window(desktop, driver, handle, game_x, performance)
    score, hits = play_round(driver, handle)
    screenshot(driver, "game-performance-round" if performance else "game-normal-round")
    desktop.keep_capture("game-performance" if performance else "game-normal")
    if hits == 0:
        raise Failure("no target was hit")
    close_game(driver, game_x, handle)
    until(lambda: shows_score(driver, score), f"the new score {score} on home")
    screenshot(driver, "launcher-home-after-round" if performance else "launcher-home-after-normal-round")
    if performance:
        desktop.keep_capture("launcher-home", painted=shows_launcher_page)
    driver.quit()


@test(passes=("wayland", "wayland@2"))
def performance_mode_round_comes_back_to_home_with_the_score(program, desktop):
    round_trip(program, desktop, True)


@test(passes=("wayland", "wayland@2"))
def normal_mode_opens_a_decorated_maximised_window(program, desktop):
    round_trip(program, desktop, False)


def full_screen_round_trip(program, desktop, performance):
    driver = program.start()
    register(driver, new_nickname())
    set_performance_mode(driver, performance)
    handle, game_x = open_game(driver)
    driver.switch(handle)
    until(lambda: driver.run("return document.readyState === 'complete'"), "the game page")
    fixed_target(driver)
    driver.run("""const t = document.getElementById('ov-e2e-target');
             t.addEventListener('click', () => document.documentElement.requestFullscreen());""")
    driver.click("#ov-e2e-target")
    until(lambda: driver.run("return !!document.fullscreenElement"), "the page's full screen")
    # A player leaves full screen after seeing it: wait until the compositor has
    # given the page the whole screen, not just until the engine asked for it.
    until(lambda: driver.run("return innerWidth === screen.width && innerHeight === screen.height"),
          "the page to fill the screen")
    driver.run("document.getElementById('ov-e2e-target').remove(); document.exitFullscreen()")
    until(lambda: driver.run("return !document.fullscreenElement"), "the page to leave full screen")
    driver.switch(driver.launcher)
    # The window is back in the mode it was opened in.
    check_game_window(desktop, driver, handle, game_x, performance)
    driver.quit()


@test(passes=("wayland",))
def page_full_screen_round_trip_keeps_performance_mode(program, desktop):
    full_screen_round_trip(program, desktop, True)


@test(passes=("wayland",))
def page_full_screen_round_trip_keeps_normal_mode(program, desktop):
    full_screen_round_trip(program, desktop, False)


# X only: weston's headless output has no pointer that a lock could hold, so
# the engine reports an error there before any permission is asked for.
@test
def pointer_lock_is_granted_on_a_click(program):
    driver = program.start()
    open_game_page(driver)
    fixed_target(driver)
    driver.run("""const t = document.getElementById('ov-e2e-target');
             window.ovLock = 'none';
             document.addEventListener('pointerlockchange', () => { window.ovLock = document.pointerLockElement ? 'locked' : 'released'; });
             document.addEventListener('pointerlockerror', () => { window.ovLock = 'error'; });
             t.addEventListener('click', () => t.requestPointerLock());""")
    driver.click("#ov-e2e-target")
    until(lambda: driver.run("return window.ovLock"), "pointer lock", timeout=10,
          check=lambda lock: lock == "locked")
    driver.run("document.exitPointerLock()")
    driver.quit()
