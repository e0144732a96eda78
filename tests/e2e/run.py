#!/usr/bin/env python3
"""End-to-end tests of the real program: an automation build driven through
WebKitWebDriver under X, against the local service over HTTPS on loopback.

Needs (tools/run-tests.sh provides them):
  OSTREVIN_AUTOMATION_BINARY  the automation build, made with
                              OSTREVIN_SERVICE_ORIGIN=https://localhost:$OSTREVIN_E2E_PORT
                              and OSTREVIN_EXTRA_CA_FILE=$OSTREVIN_E2E_CA_DIR/ca.pem
  OSTREVIN_LOCAL_SERVICE      the local service binary
  OSTREVIN_E2E_CA_DIR         folder made by tools/dev-ca.sh (server.pem, server.key)
  OSTREVIN_E2E_PORT           the service port the build was made for
  OSTREVIN_E2E_KEY            minisign secret key (no password) whose public key
                              the build carries
  DISPLAY                     an X server (Xvfb) without a window manager; the
                              tests start openbox on it when it is installed, so
                              full screen and maximised windows are the window
                              manager's doing, as on a desktop
Optional: OSTREVIN_E2E_SHOTS=DIR keeps screenshots there; OSTREVIN_E2E_ONLY=word
runs the tests whose name contains it.

Every test starts from nothing: a fresh data folder, a fresh D-Bus session
with its own unlocked keyring and a fresh service database. Prints one line per
test and exits non-zero when any failed.
"""
import base64
import ctypes
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

BINARY = os.environ.get("OSTREVIN_AUTOMATION_BINARY", "")
SERVICE = os.environ.get("OSTREVIN_LOCAL_SERVICE", "")
CA_DIR = os.environ.get("OSTREVIN_E2E_CA_DIR", "")
PORT = int(os.environ.get("OSTREVIN_E2E_PORT", "18443"))
SHOTS = os.environ.get("OSTREVIN_E2E_SHOTS", "")
KEY = os.environ.get("OSTREVIN_E2E_KEY", "")
ONLY = os.environ.get("OSTREVIN_E2E_ONLY", "")
# Generous: the CI machine has two cores and may be busy with other builds.
WAIT = 60.0


class Failure(Exception):
    pass


def until(condition, what, timeout=WAIT, interval=0.1):
    """Polls condition() until it returns something true; fails with `what`."""
    end = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = condition()
            if last:
                return last
        except (Failure, urllib.error.URLError, OSError, KeyError, TypeError) as error:
            last = error
        if time.monotonic() > end:
            raise Failure(f"timed out waiting for {what} (last: {last!r})")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end(process):
    """Ends a child process, forcibly when it does not go within 20 seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


# ------------------------------------------------------------------ X helpers

def x(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout


def windows_named(name):
    return [w for w in x("xdotool", "search", "--name", f"^{name}$").split() if w]


def map_state(window):
    for line in x("xwininfo", "-id", window).splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return "gone"


def prop(window, name):
    return x("xprop", "-id", window, name).strip()


def start_window_manager():
    """Openbox on the test display, or None when it is not installed."""
    if not shutil.which("openbox"):
        return None
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    until(lambda: "window id" in x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), "the window manager")
    return wm


def display_size():
    width, height = x("xdotool", "getdisplaygeometry").split()
    return int(width), int(height)


def window_geometry(window):
    """(x, y, width, height) of a client window, position on the screen."""
    text = x("xdotool", "getwindowgeometry", window)
    position = text.split("Position:", 1)[1].split("(", 1)[0].strip()
    size = text.split("Geometry:", 1)[1].split()[0]
    left, top = (int(v) for v in position.split(","))
    width, height = (int(v) for v in size.split("x"))
    return left, top, width, height


def viewable_windows(name="Ostrevin"):
    return [w for w in windows_named(name) if map_state(w) == "IsViewable"]


def send_delete_request(window):
    """Asks a window to close as a window manager does for its close button."""
    xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(None)
    if not display:
        raise Failure("cannot open the display")
    # XClientMessageEvent inside the 24-long XEvent union (LP64 layout).
    event = (ctypes.c_long * 24)()
    event[0] = 33  # ClientMessage
    event[4] = int(window)
    event[5] = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event[6] = 32
    event[7] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    xlib.XSendEvent(display, int(window), 0, 0, event)
    xlib.XSync(display, 0)
    xlib.XCloseDisplay(display)


def screenshot(driver, name):
    """Keeps what the current window's page shows (the web engine's own
    rendering: an X capture misses accelerated content)."""
    if not SHOTS:
        return
    os.makedirs(SHOTS, exist_ok=True)
    png = base64.b64decode(driver.call("GET", driver.path("/screenshot"))["value"])
    subprocess.run(["convert", "png:-", "-strip", "-colors", "256", "PNG8:" + os.path.join(SHOTS, name + ".png")],
                   input=png, timeout=60, check=True)


# ------------------------------------------------------------- the machine

class Service:
    """The local service on the port the build trusts, with its own database."""

    def __init__(self, home, *extra):
        if port_open(PORT):
            raise Failure(f"port {PORT} is taken; the test service needs it")
        self.log = open(os.path.join(home, "service.log"), "wb")
        self.process = subprocess.Popen(
            [SERVICE, "--port", str(PORT), "--cert", os.path.join(CA_DIR, "server.pem"),
             "--key", os.path.join(CA_DIR, "server.key"), "--db", os.path.join(home, "service.sqlite3"),
             "--round-seconds", "3", "--quiet", *extra],
            stdout=self.log, stderr=subprocess.STDOUT)
        until(lambda: port_open(PORT) or self.process.poll() is not None, "the local service")
        if self.process.poll() is not None:
            raise Failure("the local service did not start")

    def stop(self):
        end(self.process)
        self.log.close()


class Machine:
    """A user's machine: data folders, a session bus with an unlocked keyring."""

    window_manager = None

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="ov-e2e-")
        self.processes = []
        self.drivers = []
        self.env = dict(os.environ)
        self.env.update({
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "HOME": self.home,
            "NO_AT_BRIDGE": "1",
        })
        for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            os.makedirs(self.env[key], exist_ok=True)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env,
                               text=True)
        self.processes.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        # gnome-keyring makes its default "login" collection only when handed a
        # non-empty password.
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=self.env)
        keyring.stdin.write(b"ostrevin-test")
        keyring.stdin.close()
        self.processes.append(keyring)
        # Asking the secret service before the daemon owns its name would
        # start a second, locked one through D-Bus activation.
        until(lambda: "true" in subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"],
            capture_output=True, text=True, env=self.env, timeout=30).stdout, "the keyring on the bus")
        until(lambda: "collection/login" in subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
             "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.ReadAlias", "default"],
            capture_output=True, text=True, env=self.env, timeout=30).stdout, "the keyring's default collection")

    def close(self):
        for driver in self.drivers:
            driver.quit()
        for process in reversed(self.processes):
            end(process)
        shutil.rmtree(self.home, ignore_errors=True)


class Driver:
    """One WebKitWebDriver and one session on the program."""

    def __init__(self, machine, binary=None):
        machine.drivers.append(self)
        self.session = None
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log = open(os.path.join(machine.home, f"driver-{self.port}.log"), "wb")
        self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=machine.env,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        until(lambda: self.call("GET", "/status", timeout=5), "WebKitWebDriver")
        capabilities = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary or BINARY}}}}
        answer = self.call("POST", "/session", capabilities, timeout=120)
        self.session = answer["value"]["sessionId"]
        self.launcher = self.call("GET", self.path("/window"))["value"]

    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return json.loads(reply.read() or b"null")
        except urllib.error.HTTPError as error:
            payload = error.read()
            try:
                value = json.loads(payload)["value"]
            except (ValueError, KeyError, TypeError):
                value = payload[:300]
            raise Failure(f"{method} {path}: {error.code} {value}")

    def path(self, tail):
        return f"/session/{self.session}{tail}"

    def run(self, script, *args):
        return self.call("POST", self.path("/execute/sync"), {"script": script, "args": list(args)})["value"]

    def run_async(self, script, *args):
        return self.call("POST", self.path("/execute/async"), {"script": script, "args": list(args)})["value"]

    def find(self, css):
        answer = self.call("POST", self.path("/element"), {"using": "css selector", "value": css})["value"]
        return next(iter(answer.values()))

    def click(self, css, timeout=WAIT):
        element = until(lambda: self.find(css), f"element {css}", timeout=timeout)
        self.call("POST", self.path(f"/element/{element}/click"), {})

    def type(self, css, text):
        element = until(lambda: self.find(css), f"element {css}")
        self.call("POST", self.path(f"/element/{element}/clear"), {})
        self.call("POST", self.path(f"/element/{element}/value"), {"text": text})

    def handles(self):
        return self.call("GET", self.path("/window/handles"))["value"]

    def switch(self, handle):
        self.call("POST", self.path("/window"), {"handle": handle})

    def screen(self):
        return self.run("""
            const s = document.querySelector('#app > section');
            if (!s) return 'none';
            if (s.classList.contains('splash-screen')) return 'splash';
            if (s.querySelector('#login-form')) return 'login';
            if (s.querySelector('#register-form')) return 'register';
            if (s.classList.contains('launcher-screen')) return 'home';
            return 'other';""")

    def wait_screen(self, name, timeout=WAIT):
        seen = []

        def there():
            seen[:] = [self.screen()]
            return seen[0] == name
        try:
            until(there, f"the {name} screen", timeout)
        except Failure as failure:
            raise Failure(f"{failure}; the page shows {seen}") from None

    def quit(self):
        if self.process.poll() is not None:
            return
        if self.session:
            try:
                self.call("DELETE", self.path(""), timeout=60)
            except (Failure, OSError):
                pass
        end(self.process)
        self.log.close()


# ------------------------------------------------------------------ journeys

counter = [0]


def new_nickname():
    counter[0] += 1
    return f"e2e_{os.getpid() % 10000}_{counter[0]}"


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


def open_game(driver):
    """Presses play; returns (game handle, game X window)."""
    launcher_windows = viewable_windows()
    until(lambda: driver.find("#play-btn:not([disabled])"), "the play button")
    # The page's own click, dispatched after the call returns: a synthesised
    # pointer click can stay unanswered when its window hides in the middle of it.
    driver.run("setTimeout(() => document.getElementById('play-btn').click(), 0)")
    handle = until(lambda: next((h for h in driver.handles() if h != driver.launcher), None), "the game window")
    game_x = until(lambda: next((w for w in viewable_windows() if w not in launcher_windows), None),
                   "the game window on screen")
    until(lambda: all(map_state(w) != "IsViewable" for w in launcher_windows), "the launcher to hide")
    return handle, game_x


def play_round(driver, handle):
    """Plays one round in the game window; returns the saved score."""
    driver.switch(handle)
    until(lambda: driver.run("return location.pathname === '/' && document.readyState === 'complete' && "
                             "!!document.getElementById('start-btn') && "
                             "!document.getElementById('who').textContent.startsWith('Not signed in')"),
          "the signed-in game page")
    driver.click("#start-btn")
    end = time.monotonic() + 10
    hits = 0
    while time.monotonic() < end and driver.run("return document.getElementById('save-status').dataset.state") in ("idle", ""):
        try:
            # The round may end between the look at its state and the click,
            # and then no target comes back: do not wait long for one.
            driver.click("#arena .target", timeout=1)
            hits += 1
        except Failure:
            pass
    saved = until(lambda: driver.run("const s = document.getElementById('save-status');"
                                     "return s.dataset.state === 'saved' ? s.dataset.score : ''"),
                  "the round's score to be saved")
    return int(saved), hits


def close_game(driver, game_x):
    send_delete_request(game_x)
    until(lambda: map_state(game_x) != "IsViewable", "the game window to close")
    until(lambda: driver.launcher in driver.handles() and len(driver.handles()) == 1, "the game handle to go")
    driver.switch(driver.launcher)
    until(lambda: viewable_windows(), "the launcher to come back")
    driver.wait_screen("home")


def shown_scores(driver):
    return driver.run("return Array.from(document.querySelectorAll('.evo-run-score, .evo-single strong, "
                      ".evo-sparkline-last')).map(e => e.textContent)")


def shows_score(driver, score):
    """Whether the progress panel shows the score, whatever digit grouping it uses."""
    return any("".join(c for c in text if c.isdigit()) == str(score) for text in shown_scores(driver))


# ---------------------------------------------------------------------- tests

TESTS = []


def start_again(d, m, screen):
    """Ends the program of driver `d` and starts it again; it must come up on `screen`."""
    d.quit()
    d = Driver(m)
    d.wait_screen(screen)
    return d


def test(fn):
    TESTS.append(fn)
    return fn


@test
def first_start_shows_sign_in_and_registration_lands_on_home(m, s):
    d = Driver(m)
    d.wait_screen("login")
    screenshot(d, "launcher-sign-in")
    nickname = new_nickname()
    register(d, nickname)
    until(lambda: nickname in d.run("return document.querySelector('.launcher-greet').textContent"), "the greeting")
    screenshot(d, "launcher-home-new-user")
    d.quit()


def decorated(motif_hints):
    """Reads xprop's _MOTIF_WM_HINTS: flags, functions, decorations, …; a
    window without the property, or without the decorations flag, keeps them."""
    if "=" not in motif_hints:
        return True
    values = [int(v.strip(), 0) for v in motif_hints.split("=", 1)[1].split(",") if v.strip()]
    return len(values) < 3 or not (values[0] & 2) or values[2] != 0


def round_trip(m, performance):
    d = Driver(m)
    register(d, new_nickname())
    set_performance_mode(d, performance)
    handle, game_x = open_game(d)
    state = prop(game_x, "_NET_WM_STATE")
    hints = prop(game_x, "_MOTIF_WM_HINTS")
    if performance:
        if "_NET_WM_STATE_FULLSCREEN" not in state:
            raise Failure(f"performance mode is not full screen: {state}")
        if decorated(hints):
            raise Failure(f"performance mode keeps its decorations: {hints}")
    else:
        if "_NET_WM_STATE_FULLSCREEN" in state:
            raise Failure(f"normal mode is full screen: {state}")
        if "_NET_WM_STATE_MAXIMIZED_VERT" not in state or "_NET_WM_STATE_MAXIMIZED_HORZ" not in state:
            raise Failure(f"normal mode is not maximised: {state}")
        if not decorated(hints):
            raise Failure(f"normal mode has no decorations: {hints}")
    if m.window_manager:
        # What the player sees: the whole screen, or the screen less the
        # window manager's title bar and borders.
        screen_w, screen_h = display_size()
        seen = []

        def placed():
            seen[:] = [window_geometry(game_x)]
            left, top, width, height = seen[0]
            if performance:
                return (left, top, width, height) == (0, 0, screen_w, screen_h)
            return 0 <= left <= 10 and 0 < top <= 60 and screen_w - 20 <= width <= screen_w and \
                screen_h - 80 <= height < screen_h
        try:
            until(placed, "the game window to fill the screen", timeout=10)
        except Failure as failure:
            raise Failure(f"{failure}; (x, y, width, height) last seen: {seen}") from None
    score, hits = play_round(d, handle)
    screenshot(d, "game-performance-round" if performance else "game-normal-round")
    if hits == 0:
        raise Failure("no target was hit")
    close_game(d, game_x)
    until(lambda: shows_score(d, score), f"the new score {score} on home")
    screenshot(d, "launcher-home-after-round" if performance else "launcher-home-after-normal-round")
    d.quit()


@test
def performance_mode_round_comes_back_to_home_with_the_score(m, s):
    round_trip(m, True)


@test
def normal_mode_opens_a_decorated_maximised_window(m, s):
    round_trip(m, False)


@test
def remember_me_keeps_the_session_across_a_restart_only_when_ticked(m, s):
    nickname = new_nickname()
    d = Driver(m)
    register(d, nickname)
    sign_out(d)
    sign_in(d, nickname, remember=True)
    d = start_again(d, m, "home")
    sign_out(d)
    sign_in(d, nickname, remember=False)
    start_again(d, m, "login").quit()


@test
def language_and_full_screen_choices_survive_a_restart(m, s):
    """The page's web storage lives in the program's data folder."""
    d = Driver(m)
    register(d, new_nickname())
    d.click('[data-go="settings"]')
    d.click('[data-lang="en"]')
    until(lambda: d.run("return document.querySelector('.lang-btn.active').textContent") == "en", "English chosen")
    if d.run("return document.getElementById('perf-toggle').checked"):
        d.click("#perf-toggle")
    d.click('[data-go="home"]')
    d = start_again(d, m, "home")
    logout = d.run("return document.getElementById('logout-btn').textContent")
    if logout != "Log out":
        raise Failure(f"the language was not kept: the home screen shows {logout!r}")
    d.click('[data-go="settings"]')
    if d.run("return document.getElementById('perf-toggle').checked"):
        raise Failure("the full-screen choice was not kept")
    d.quit()


@test
def sign_out_forgets_the_session(m, s):
    d = Driver(m)
    register(d, new_nickname())
    sign_out(d)
    start_again(d, m, "login").quit()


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
def game_window_pages_are_refused_every_host_command(m, s):
    d = Driver(m)
    register(d, new_nickname())
    handle, game_x = open_game(d)
    d.switch(handle)
    until(lambda: d.run("return document.readyState === 'complete' && location.pathname === '/'"), "the game page")
    for command, args in GAME_COMMANDS:
        outcome = d.run_async("""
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
    close_game(d, game_x)
    d.wait_screen("home")
    d.quit()


@test
def service_down_ends_on_sign_in(m, s):
    d = Driver(m)
    register(d, new_nickname())
    d.quit()
    s.stop()
    d = Driver(m)
    d.wait_screen("login")
    screenshot(d, "launcher-service-down")
    d.quit()


def swap_service(m, s, *options, then):
    """Stops the test's service, starts another with `options`, and returns
    what then() returns with it; the new one stops again when then() fails."""
    s.stop()
    service = Service(m.home, *options)
    try:
        return then(), service
    except BaseException:
        service.stop()
        raise


def faulty_service_start(m, s, *fault):
    d = Driver(m)
    nickname = new_nickname()
    register(d, nickname)
    d.quit()
    return swap_service(m, s, *fault, then=lambda: Driver(m))


@test
def slow_service_still_reaches_home(m, s):
    d, faulty = faulty_service_start(m, s, "--delay-ms", "3000")
    try:
        d.wait_screen("home", timeout=WAIT * 2)
        d.quit()
    finally:
        faulty.stop()


@test
def garbage_answers_leave_a_working_launcher(m, s):
    d, faulty = faulty_service_start(m, s, "--garbage")
    try:
        screen = until(lambda: d.screen() in ("login", "home") and d.screen(), "start-up to finish")
        screenshot(d, "launcher-garbage-answers")
        # Still running and answering a while later.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if d.screen() not in ("login", "home"):
                raise Failure(f"the launcher left the {screen} screen")
            time.sleep(0.5)
        d.quit()
    finally:
        faulty.stop()


# ------------------------------------------------------------------ updates

STAND_IN = r"""
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  const char* log = getenv("OV_E2E_HANDOFF_LOG");
  FILE* out = log ? fopen(log, "w") : NULL;
  if (!out) return 3;
  for (int i = 0; i < argc; ++i) fprintf(out, "%s\n", argv[i]);
  fclose(out);
  return 0;
}
"""

# Runs the program as the driver asks, as if it had been started from an
# AppImage, and records its arguments and exit status.
WRAPPER = """#!/bin/sh
for arg in "$@"; do printf '%s\\n' "$arg"; done > "$OV_E2E_HOME/program-args"
APPIMAGE="$OV_E2E_HOME/Ostrevin.AppImage" "$OV_E2E_PROGRAM" "$@" 2> "$OV_E2E_HOME/program-stderr"
echo $? > "$OV_E2E_HOME/program-status"
"""

NEWER = "0.2.0"


def publish_update(m, tamper):
    """Puts a newer version, signed with the test key, in a folder for the service."""
    updates = os.path.join(m.home, "updates")
    os.makedirs(updates, exist_ok=True)
    source = os.path.join(m.home, "stand-in.c")
    with open(source, "w") as f:
        f.write(STAND_IN)
    artifact = os.path.join(updates, f"Ostrevin-{NEWER}.AppImage")
    subprocess.run(["cc", "-O1", "-o", artifact, source], check=True, timeout=120)
    subprocess.run(["minisign", "-S", "-s", KEY, "-m", artifact, "-x", artifact + ".minisig",
                    "-t", f"Ostrevin {NEWER}"], check=True, timeout=60, stdin=subprocess.DEVNULL,
                   capture_output=True)
    if tamper:
        with open(artifact, "ab") as f:
            f.write(b"\0tampered")
    with open(artifact + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    manifest = {
        "version": NEWER,
        "notes": "End-to-end test release",
        "pub_date": "2026-12-01T10:00:00Z",
        "platforms": {"linux-x86_64": {
            "url": f"https://localhost:{PORT}/desktop/Ostrevin-{NEWER}.AppImage", "signature": signature}},
    }
    with open(os.path.join(updates, "latest.json"), "w") as f:
        json.dump(manifest, f)
    # The program "started from" this file; the update replaces it.
    with open(os.path.join(m.home, "Ostrevin.AppImage"), "wb") as f:
        f.write(b"the old version")
    wrapper = os.path.join(m.home, "program.sh")
    with open(wrapper, "w") as f:
        f.write(WRAPPER)
    os.chmod(wrapper, 0o755)
    m.env.update({"OV_E2E_HOME": m.home, "OV_E2E_PROGRAM": BINARY,
                  "OV_E2E_HANDOFF_LOG": os.path.join(m.home, "handoff-args")})
    return updates, wrapper


def read(path):
    with open(path) as f:
        return f.read()


def update_start(m, s, tamper):
    updates, wrapper = publish_update(m, tamper)

    def driver():
        # Start-up checks and installs by itself: the program may be gone
        # before the driver hands over the session.
        try:
            return Driver(m, binary=wrapper)
        except (Failure, KeyError, TypeError):
            return None
    return swap_service(m, s, "--updates", updates, then=driver)


@test
def signed_update_is_handed_to_the_installer_and_the_program_ends(m, s):
    d, service = update_start(m, s, tamper=False)
    try:
        status_file = os.path.join(m.home, "program-status")
        until(lambda: os.path.exists(status_file) and read(status_file).strip(), "the program to end")
        if read(status_file).strip() != "0":
            raise Failure(f"the program ended with status {read(status_file).strip()}")
        log = os.path.join(m.home, "handoff-args")
        until(lambda: os.path.exists(log), "the handed-over installer to run")
        started = read(log).splitlines()
        expected = [os.path.join(m.home, "Ostrevin.AppImage")] + read(os.path.join(m.home, "program-args")).splitlines()
        if started != expected:
            raise Failure(f"the installer was started as {started}, expected {expected}")
    finally:
        service.stop()


@test
def tampered_update_is_refused_and_the_banner_says_so(m, s):
    d, service = update_start(m, s, tamper=True)
    try:
        if d is None:
            raise Failure("the program did not start")
        message = until(lambda: d.run("const b = document.querySelector('.update-banner.err');"
                                      "return b ? b.textContent : ''"), "the failure banner")
        screenshot(d, "launcher-update-refused")
        if read(os.path.join(m.home, "Ostrevin.AppImage")) != "the old version":
            raise Failure("the tampered update replaced the program")
        if os.path.exists(os.path.join(m.home, "handoff-args")):
            raise Failure("the tampered update was started")
        if "Falha ao atualizar" not in message:
            raise Failure(f"the banner does not report the failure: {message!r}")
        d.run("return 1")
    finally:
        service.stop()


@test
def ending_the_program_mid_transfer_leaves_cleanly(m, s):
    # Every answer of the service comes late: the update check at start-up is
    # still waiting in a worker when the user closes the launcher.
    updates, wrapper = publish_update(m, tamper=False)

    def driver():
        try:
            return Driver(m, binary=wrapper)
        except (Failure, KeyError, TypeError):
            return None
    d, service = swap_service(m, s, "--updates", updates, "--delay-ms", "8000", then=driver)

    def waiting_on_the_service():
        out = subprocess.run(["ss", "-tnpH", "state", "established", f"( dport = :{PORT} )"],
                             capture_output=True, text=True).stdout
        return '"ostrevin"' in out

    try:
        windows = until(lambda: viewable_windows(), "the launcher window")
        # The program's own transfer (not the engine's) holds a connection
        # open; a short-lived check of the certificate does not last.
        until(waiting_on_the_service, "the update check to reach the service")
        time.sleep(1)
        if not waiting_on_the_service():
            raise Failure("the program's transfer ended before the program was closed")
        send_delete_request(windows[0])
        status_file = os.path.join(m.home, "program-status")
        until(lambda: os.path.exists(status_file) and read(status_file).strip(), "the program to end")
        errors = read(os.path.join(m.home, "program-stderr"))
        if read(status_file).strip() != "0":
            raise Failure(f"the program ended with status {read(status_file).strip()}: {errors[-2000:]}")
        for sign in ("Sanitizer", "core dumped", "Segmentation fault", "terminate called", "Aborted"):
            if sign in errors:
                raise Failure(f"the program's end reported {sign!r}: {errors[-2000:]}")
        if os.path.exists(os.path.join(m.home, "handoff-args")):
            raise Failure("an installer was started after the program was told to end")
    finally:
        service.stop()


def main():
    missing = [n for n, v in (("OSTREVIN_AUTOMATION_BINARY", BINARY), ("OSTREVIN_LOCAL_SERVICE", SERVICE),
                              ("OSTREVIN_E2E_CA_DIR", CA_DIR), ("OSTREVIN_E2E_KEY", KEY), ("DISPLAY", os.environ.get("DISPLAY")))
               if not v]
    if missing:
        print("e2e: missing " + ", ".join(missing), file=sys.stderr)
        return 2
    window_manager = start_window_manager()
    print("e2e: " + ("openbox manages the windows" if window_manager else "no window manager (openbox is not installed)"),
          flush=True)
    passed = failed = 0
    for fn in TESTS:
        if ONLY and ONLY not in fn.__name__:
            continue
        started = time.monotonic()
        machine = service = None
        try:
            machine = Machine()
            machine.window_manager = window_manager
            service = Service(machine.home)
            fn(machine, service)
            passed += 1
            print(f"ok   {fn.__name__} ({time.monotonic() - started:.1f}s)", flush=True)
        except Exception as error:  # one test's failure must not stop the others
            failed += 1
            print(f"FAIL {fn.__name__} ({time.monotonic() - started:.1f}s): {error}", flush=True)
            traceback.print_exc()
            if machine:
                for name in sorted(os.listdir(machine.home)):
                    if name.endswith(".log"):
                        with open(os.path.join(machine.home, name), "rb") as log:
                            tail = log.read()[-3000:].decode(errors="replace")
                        print(f"--- {name}\n{tail}", flush=True)
        finally:
            # Any program or driver left over from a failed test.
            if service:
                service.stop()
            if machine:
                machine.close()
    if window_manager:
        end(window_manager)
    print(f"{passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
