#!/usr/bin/env python3
"""End-to-end tests of the real program: an automation build driven through
WebKitWebDriver, against the local service over HTTPS on loopback, on the
desktops players run: X (Xvfb with openbox) and Wayland (weston's headless
backend with CPU rendering, the program on GDK's Wayland backend), each at
scale 1 and 2.

    tests/e2e/run.py [PASS ...]     PASS: x11, x11@2, wayland, wayland@2 (default: all)

Every pass shows a 1920 x 1080 pixel screen: at scale 2 that is a 960 x 540
logical display (GDK_SCALE=2 on X; weston --width=960 --height=540 --scale=2).
Each test names the passes it runs in; the X pass at scale 1 runs them all.

Needs (tools/run-tests.sh provides them):
  OSTREVIN_AUTOMATION_BINARY  the automation build, made with
                              OSTREVIN_SERVICE_ORIGIN=https://localhost:$OSTREVIN_E2E_PORT
                              and OSTREVIN_EXTRA_CA_FILE=$OSTREVIN_E2E_CA_DIR/ca.pem
  OSTREVIN_LOCAL_SERVICE      the local service binary
  OSTREVIN_E2E_CA_DIR         folder made by tools/dev-ca.sh (server.pem, server.key)
  OSTREVIN_E2E_PORT           the service port the build was made for
  OSTREVIN_E2E_KEY            minisign secret key (no password) whose public key
                              the build carries
  DISPLAY                     for the X passes: an X server (Xvfb) without a
                              window manager; the tests start openbox on it when
                              it is installed, so full screen and maximised
                              windows are the window manager's doing, as on a
                              desktop. The Wayland passes start their own weston.
Optional: OSTREVIN_E2E_SHOTS=DIR keeps screenshots there (on Wayland also the
compositor's capture of the whole screen); OSTREVIN_E2E_ONLY=word[,word...] runs
the tests whose name contains one of them; OSTREVIN_E2E_DOWNLOAD_CAP_MIB (default 64) is the
update download cap the build was made with (OSTREVIN_UPDATE_DOWNLOAD_LIMIT_MIB).

Every test starts from nothing: a fresh data folder, a fresh D-Bus session
with its own unlocked keyring and a fresh service database. Prints one line per
test and exits non-zero when any failed.
"""
import base64
import contextlib
import ctypes
import json
import os
import re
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
SCREEN = (1920, 1080)  # pixels, in every pass
PASSES = ("x11", "x11@2", "wayland", "wayland@2")
CURRENT_PASS = ["x11"]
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


class Pass:
    """The desktop of one pass: X (the caller's Xvfb) or a weston of its own."""

    def __init__(self, name):
        self.name = name
        self.wayland = name.startswith("wayland")
        self.scale = int(name.split("@")[1]) if "@" in name else 1
        self.compositor = self.window_manager = self.log = None
        self.runtime = None
        self.env = {}

    def start(self):
        if not self.wayland:
            if self.scale != 1:
                self.env["GDK_SCALE"] = str(self.scale)
            self.window_manager = start_window_manager()
            return
        # weston's headless sizes are logical: the output has width x scale pixels.
        self.runtime = tempfile.mkdtemp(prefix="ov-e2e-wl-")
        socket_name = f"ov-e2e-{os.getpid()}"
        self.log = open(os.path.join(self.runtime, "weston.log"), "wb")
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        self.compositor = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman", f"--socket={socket_name}",
             f"--width={SCREEN[0] // self.scale}", f"--height={SCREEN[1] // self.scale}", f"--scale={self.scale}",
             "--idle-time=0", "--debug"], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        until(lambda: os.path.exists(os.path.join(self.runtime, socket_name)) or self.compositor.poll() is not None,
              "weston")
        if self.compositor.poll() is not None:
            raise Failure("weston did not start: " + read(os.path.join(self.runtime, "weston.log"))[-2000:])
        self.env = {"WAYLAND_DISPLAY": socket_name, "XDG_RUNTIME_DIR": self.runtime, "GDK_BACKEND": "wayland",
                    "DISPLAY": None}
        # Captures answer once the output is up.
        until(lambda: self.capture(), "weston's first frame")

    def capture(self):
        """The compositor's capture of the whole output: (width, height, rgb bytes)."""
        folder = tempfile.mkdtemp(dir=self.runtime)
        try:
            env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, WAYLAND_DISPLAY=self.env["WAYLAND_DISPLAY"])
            subprocess.run(["weston-screenshooter"], cwd=folder, env=env, timeout=60, capture_output=True)
            shots = [n for n in os.listdir(folder) if n.endswith(".png")]
            if not shots:
                return None
            ppm = subprocess.run(["convert", os.path.join(folder, shots[0]), "-depth", "8", "ppm:-"],
                                 capture_output=True, timeout=60, check=True).stdout
            magic, width, height, depth, pixels = ppm.split(maxsplit=4)
            return int(width), int(height), pixels
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def keep_capture(self, name, painted=lambda capture: True):
        """Keeps the compositor's capture once painted(capture) holds."""
        if not SHOTS or not self.wayland:
            return
        width, height, pixels = until(lambda: (lambda c: c if c and painted(c) else None)(self.capture()),
                                      f"the {name} painted on the screen", interval=0.5)
        os.makedirs(SHOTS, exist_ok=True)
        subprocess.run(["convert", "-size", f"{width}x{height}", "-depth", "8", "rgb:-", "-strip", "-colors", "256",
                        "PNG8:" + os.path.join(SHOTS, f"{self.name.replace('@', '-scale')}-{name}.png")],
                       input=pixels, timeout=60, check=True)

    def close(self):
        if self.window_manager:
            end(self.window_manager)
        if self.compositor:
            end(self.compositor)
        if self.log:
            self.log.close()
        if self.runtime:
            shutil.rmtree(self.runtime, ignore_errors=True)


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


def pixel(capture, x_, y_):
    width, _, pixels = capture
    offset = (y_ * width + x_) * 3
    return tuple(pixels[offset:offset + 3])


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
    if CURRENT_PASS[0] != "x11":
        name = CURRENT_PASS[0].replace("@", "-scale") + "-" + name
    os.makedirs(SHOTS, exist_ok=True)
    # The engine takes the picture after its next paint, and a page that
    # paints on the CPU and has nothing to change never paints again: a
    # pixel that keeps changing (and cannot be seen) makes sure one comes.
    driver.run(NUDGE_ON)
    try:
        png = base64.b64decode(driver.call("GET", driver.path("/screenshot"))["value"])
    finally:
        driver.run("document.getElementById('ov-e2e-nudge')?.remove()")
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

    def __init__(self, desktop):
        self.desktop = desktop
        self.window_manager = desktop.window_manager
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
        for key, value in desktop.env.items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = value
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


def page_visibility(driver, handle):
    driver.switch(handle)
    return driver.run("return document.visibilityState")


def open_game(driver, desktop):
    """Presses play; returns (game handle, game X window or None on Wayland)."""
    launcher_windows = [] if desktop.wayland else viewable_windows()
    until(lambda: driver.find("#play-btn:not([disabled])"), "the play button")
    # The page's own click, dispatched after the call returns: a synthesised
    # pointer click can stay unanswered when its window hides in the middle of it.
    driver.run("setTimeout(() => { window.ovPlayPressed = performance.timeOrigin + performance.now();"
               " document.getElementById('play-btn').click(); }, 0)")
    handle = until(lambda: next((h for h in driver.handles() if h != driver.launcher), None), "the game window")
    if desktop.wayland:
        # No client sees another's windows there: the pages tell what is shown.
        until(lambda: page_visibility(driver, driver.launcher) == "hidden", "the launcher to hide")
        until(lambda: page_visibility(driver, handle) == "visible", "the game window on screen")
        driver.switch(driver.launcher)
        return handle, None
    game_x = until(lambda: next((w for w in viewable_windows() if w not in launcher_windows), None),
                   "the game window on screen")
    until(lambda: all(map_state(w) != "IsViewable" for w in launcher_windows), "the launcher to hide")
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
        end = time.monotonic() + 10
        hits = 0
        misses = []
        while time.monotonic() < end and driver.run("return document.getElementById('start-btn').disabled"):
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
        print(f"     round {attempt + 1} had no hit; the last click errors: {misses[-3:]}", flush=True)
    return int(saved), hits


def close_game(driver, game_x, handle=None):
    if game_x:
        send_delete_request(game_x)
        until(lambda: map_state(game_x) != "IsViewable", "the game window to close")
    else:
        # The web view's close request takes the close button's path.
        driver.switch(handle)
        driver.call("DELETE", driver.path("/window"))
    until(lambda: driver.launcher in driver.handles() and len(driver.handles()) == 1, "the game handle to go")
    driver.switch(driver.launcher)
    if game_x:
        until(lambda: viewable_windows(), "the launcher to come back")
    else:
        until(lambda: driver.run("return document.visibilityState") == "visible", "the launcher to come back")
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


def test(fn=None, *, passes=("x11",)):
    """Registers a test; `passes` names the passes it runs in besides x11."""
    def register(fn):
        fn.passes = set(passes) | {"x11"}
        TESTS.append(fn)
        return fn
    return register(fn) if fn else register


def launcher_size(display_width, display_height):
    """The launcher's logical size on a display of this logical size, rounded
    to whole pixels as the window system does."""
    width = min(max(display_width * 0.92, 640), 1100)
    height = min(max(display_height * 0.88, 520), 720)
    return round(width), round(height)


@test(passes=("x11@2", "wayland", "wayland@2"))
def launcher_size_and_pixel_ratio_follow_the_display(m, s):
    d = Driver(m)
    d.wait_screen("login")
    scale = m.desktop.scale
    seen = d.run("return [innerWidth, innerHeight, screen.width, screen.height, devicePixelRatio]")
    display = (SCREEN[0] // scale, SCREEN[1] // scale)
    if seen[2:] != [display[0], display[1], scale]:
        raise Failure(f"the page sees a {seen[2]} x {seen[3]} display at ratio {seen[4]}, "
                      f"expected {display[0]} x {display[1]} at {scale}")
    if seen[:2] != list(launcher_size(*display)):
        raise Failure(f"the launcher shows its page at {seen[0]} x {seen[1]}, "
                      f"expected {launcher_size(*display)} on a {display[0]} x {display[1]} display")
    # The artwork is drawn for the screen's pixels: every picture shown has at
    # least as many pixels as it covers, so nothing is blown up. A picture
    # chosen from a srcset reports its width divided by its density, so the
    # file the engine chose is measured on its own.
    blurred = d.run_async("""
        const done = arguments[arguments.length - 1];
        const shown = Array.from(document.images).filter((i) => i.complete && i.getBoundingClientRect().width > 0);
        Promise.all(shown.map(async (i) => {
          const file = new Image();
          file.src = i.currentSrc;
          await file.decode().catch(() => {});
          const covered = Math.round(i.getBoundingClientRect().width * devicePixelRatio);
          return file.naturalWidth < covered
            ? `${i.currentSrc.split('/').pop()} ${file.naturalWidth}px for ${covered} device px` : '';
        })).then((found) => done(found.filter(Boolean)), (e) => done([String(e)]));""")
    if blurred:
        raise Failure(f"pictures drawn below the screen's resolution: {blurred}")
    d.quit()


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


def check_game_window_on_wayland(m, d, handle, performance):
    """What the compositor shows: the game page (painted over in one colour)
    over the whole output, or the whole output less its panel and the
    window's title bar."""
    d.switch(handle)
    until(lambda: d.run("return document.readyState === 'complete'"), "the game page")
    scale = m.desktop.scale
    seen = []

    def shown():
        view = d.run_async(PROBE_ON)
        capture = m.desktop.capture()
        if not capture:
            return False
        width, height, _ = capture
        corners = {name: pixel(capture, px, py) for name, (px, py) in {
            "top left": (0, 0), "top right": (width - 1, 0),
            "bottom left": (0, height - 1), "bottom right": (width - 1, height - 1)}.items()}
        seen[:] = [view, (width, height), corners]
        if (width, height) != SCREEN or view[4] != scale or view[2:4] != [SCREEN[0] // scale, SCREEN[1] // scale]:
            return False
        if performance:
            return view[:2] == view[2:4] and all(c == MAGENTA for c in corners.values())
        return (view[0] == view[2] and view[1] < view[3] and corners["bottom left"] == MAGENTA and
                corners["bottom right"] == MAGENTA and corners["top left"] != MAGENTA)
    try:
        # Full screen and maximising are the compositor's answers, after a while.
        until(shown, "the game window to fill the screen", timeout=20, interval=0.5)
    except Failure as failure:
        raise Failure(f"{failure}; (page view, capture size, corners) last seen: {seen}") from None
    d.run("document.getElementById('ov-e2e-probe').remove()")
    d.switch(d.launcher)


def round_trip(m, performance):
    d = Driver(m)
    register(d, new_nickname())
    set_performance_mode(d, performance)
    handle, game_x = open_game(d, m.desktop)
    if m.desktop.wayland:
        check_game_window_on_wayland(m, d, handle, performance)
    else:
        check_game_window_on_x(m, game_x, performance)
    score, hits = play_round(d, handle)
    screenshot(d, "game-performance-round" if performance else "game-normal-round")
    m.desktop.keep_capture("game-performance" if performance else "game-normal")
    if hits == 0:
        raise Failure("no target was hit")
    close_game(d, game_x, handle)
    until(lambda: shows_score(d, score), f"the new score {score} on home")
    screenshot(d, "launcher-home-after-round" if performance else "launcher-home-after-normal-round")
    if performance:
        m.desktop.keep_capture("launcher-home", painted=shows_launcher_page)
    d.quit()


def game_window_mode_fault(game_x, performance):
    """What is wrong with the game window's state and decorations, or None."""
    state = prop(game_x, "_NET_WM_STATE")
    hints = prop(game_x, "_MOTIF_WM_HINTS")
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


def check_game_window_on_x(m, game_x, performance):
    # The window manager records the state it gave a window once it has
    # managed it, which can be a moment after the window became viewable.
    faults = []
    try:
        until(lambda: not faults.append(game_window_mode_fault(game_x, performance)) and faults[-1] is None,
              "the game window's mode", timeout=10)
    except Failure:
        raise Failure(faults[-1]) from None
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


@test(passes=("wayland", "wayland@2"))
def performance_mode_round_comes_back_to_home_with_the_score(m, s):
    round_trip(m, True)


@test(passes=("wayland", "wayland@2"))
def normal_mode_opens_a_decorated_maximised_window(m, s):
    round_trip(m, False)


@test(passes=("wayland",))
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
    handle, game_x = open_game(d, m.desktop)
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


# What the launcher page may try against its content policy: each probe ends
# with "blocked by <directive>" (the engine's policy-violation event), "loaded",
# "failed" or "allowed <status>".
PAGE_PROBES = """
    const [kind, url] = [arguments[0], arguments[1]];
    const done = arguments[arguments.length - 1];
    let finished = false;
    const finish = (what) => { if (!finished) { finished = true; done(what); } };
    document.addEventListener('securitypolicyviolation', (e) => {
      if (kind === 'inline script' || e.blockedURI === url || e.blockedURI.startsWith(url)) finish('blocked by ' + e.effectiveDirective);
    });
    if (kind === 'script') {
      const script = document.createElement('script');
      script.src = url;
      script.onload = () => setTimeout(() => finish('loaded'), 200);
      script.onerror = () => setTimeout(() => finish('failed'), 200);
      document.head.appendChild(script);
    } else if (kind === 'inline script') {
      const script = document.createElement('script');
      script.textContent = 'window.ovInlineRan = true;';
      document.head.appendChild(script);
      setTimeout(() => finish(window.ovInlineRan ? 'loaded' : 'failed'), 500);
    } else {
      fetch(url).then((r) => finish('allowed ' + r.status), () => setTimeout(() => finish('failed'), 200));
    }
    setTimeout(() => finish('no answer'), 20000);"""


@test
def launcher_page_reaches_only_its_files_and_the_service(m, s):
    """The launcher's content policy keeps it to its own files and the service,
    and its two faces come from its own files."""
    d = Driver(m)
    d.wait_screen("login")
    service = f"https://localhost:{PORT}"
    probes = [
        ("script", f"{service}/assets/launcher-extra.js", "blocked by script-src"),
        ("inline script", "inline", "blocked by script-src"),
        # The same service under another name is another origin.
        ("fetch", f"https://127.0.0.1:{PORT}/api/auth/me", "blocked by connect-src"),
        ("fetch", "https://ostrevin.invalid/collect", "blocked by connect-src"),
        ("fetch", f"{service}/api/auth/me", "allowed 401"),
    ]
    for kind, url, expected in probes:
        outcome = d.run_async(PAGE_PROBES, kind, url)
        # WebKit names the element form of the directive when it has one.
        if outcome.replace("script-src-elem", "script-src") != expected:
            raise Failure(f"the launcher page's {kind} of {url}: {outcome}, expected {expected}")
    fonts = d.run_async("""
        const done = arguments[arguments.length - 1];
        document.fonts.ready.then(() => done({
          faces: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`),
          // Every address the document and its style sheets name.
          urls: [...document.querySelectorAll('[src], link[href]')].map((e) => e.src || e.href)
            .concat([...document.styleSheets].flatMap((sheet) => [...sheet.cssRules].flatMap((rule) =>
              [...rule.cssText.matchAll(/url\\("?([^")]+)/g)].map((m) => new URL(m[1], sheet.href || location.href).href)))),
          loaded: performance.getEntriesByType('resource').map((e) => e.name),
        }));""")
    for face in ("Sora 400", "Orbitron 800"):
        if face not in fonts["faces"]:
            raise Failure(f"the launcher did not load {face}; loaded faces: {fonts['faces']}")
    elsewhere = [u for u in fonts["urls"] + fonts["loaded"]
                 if not (u.startswith("ostrevin://localhost/") or u.startswith(service + "/"))]
    if elsewhere:
        raise Failure(f"the launcher page names or loaded addresses of other hosts: {elsewhere}")
    if not any(u.endswith(".woff2") for u in fonts["urls"]):
        raise Failure(f"no font file among the page's addresses: {fonts['urls']}")
    screenshot(d, "launcher-sign-in-fonts")
    d.quit()


def offline_state(driver):
    return driver.run("const e = document.querySelector('.service-state'); return e ? e.textContent : ''")


@test
def service_down_at_start_keeps_the_session_until_it_answers(m, s):
    """Starting the computer before the network is up must not sign the user out."""
    d = Driver(m)
    nickname = new_nickname()
    register(d, nickname)
    d.quit()
    s.stop()
    d = Driver(m)
    d.wait_screen("home")
    until(lambda: offline_state(d).startswith("Serviço indisponível."), "the offline state on the home screen")
    screenshot(d, "launcher-service-down")
    # The same service comes back, with the same accounts and sessions.
    service = Service(m.home)
    try:
        greeting = "return (document.querySelector('.launcher-greet') || {}).textContent || ''"
        try:
            until(lambda: not offline_state(d) and d.run(greeting).endswith(nickname),
                  "the user's home screen once the service answers")
        except Failure as failure:
            raise Failure(f"{failure}; the page shows {offline_state(d)!r}, {d.run(greeting)!r}") from None
        d.wait_screen("home")
        screenshot(d, "launcher-service-back")
        # Signed in for good: a restart goes straight home too.
        start_again(d, m, "home").quit()
    finally:
        service.stop()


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
#include <unistd.h>
int main(int argc, char** argv) {
  const char* log = getenv("OV_E2E_HANDOFF_LOG");
  FILE* out = log ? fopen(log, "w") : NULL;
  if (!out) return 3;
  for (int i = 0; i < argc; ++i) fprintf(out, "%s\n", argv[i]);
  fclose(out);
#ifdef FAIL_TO_START
  return 4;
#else
  /* Up: the version that handed over may end now. */
  const char* report = getenv("OSTREVIN_UPDATE_STARTED_FD");
  if (report && write(atoi(report), "1", 1) != 1) return 5;
  return 0;
#endif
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


ENDLESS = "Ostrevin-endless.AppImage"
# The download cap the automation build was made with (run-tests.sh).
CAP_MIB = int(os.environ.get("OSTREVIN_E2E_DOWNLOAD_CAP_MIB", "64"))


def publish_update(m, tamper, fail_start=False, endless=False):
    """Puts a newer version, signed with the test key, in a folder for the service.
    fail_start: the new version ends at once without saying it is up.
    endless: the manifest names a download whose body never ends."""
    updates = os.path.join(m.home, "updates")
    os.makedirs(updates, exist_ok=True)
    source = os.path.join(m.home, "stand-in.c")
    with open(source, "w") as f:
        f.write(STAND_IN)
    artifact = os.path.join(updates, f"Ostrevin-{NEWER}.AppImage")
    subprocess.run(["cc", "-O1", *(["-DFAIL_TO_START"] if fail_start else []), "-o", artifact, source],
                   check=True, timeout=120)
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
            "url": f"https://localhost:{PORT}/desktop/{ENDLESS if endless else f'Ostrevin-{NEWER}.AppImage'}",
            "signature": signature}},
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


def update_start(m, s, tamper, fail_start=False, endless=False):
    updates, wrapper = publish_update(m, tamper, fail_start, endless)

    def driver():
        # Start-up checks and installs by itself: the program may be gone
        # before the driver hands over the session.
        try:
            return Driver(m, binary=wrapper)
        except (Failure, KeyError, TypeError):
            return None
    extra = ["--endless-download", ENDLESS] if endless else []
    return swap_service(m, s, "--updates", updates, *extra, then=driver)


def failure_banner(d):
    return until(lambda: d.run("const b = document.querySelector('.update-banner.err');"
                               "return b ? b.textContent : ''"), "the failure banner")


@contextlib.contextmanager
def failed_update(m, s, shot, **options):
    """Starts the program on an update that must fail; yields the failure
    banner's text once it shows (kept as screenshot `shot`), and afterwards
    checks that the program still answers."""
    d, service = update_start(m, s, **options)
    try:
        if d is None:
            raise Failure("the program did not start")
        message = failure_banner(d)
        screenshot(d, shot)
        yield message
        d.run("return 1")
    finally:
        service.stop()


def program_memory_kib(m):
    """VmHWM and VmRSS of this test's program (found by its executable and home)."""
    binary = os.path.realpath(BINARY)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != binary:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"OV_E2E_HOME={m.home}".encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            return int(fields["VmHWM"].split()[0]), int(fields["VmRSS"].split()[0])
        except (OSError, KeyError, ValueError):
            continue
    raise Failure("the program's process was not found")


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
    with failed_update(m, s, "launcher-update-refused", tamper=True) as message:
        if read(os.path.join(m.home, "Ostrevin.AppImage")) != "the old version":
            raise Failure("the tampered update replaced the program")
        if os.path.exists(os.path.join(m.home, "handoff-args")):
            raise Failure("the tampered update was started")
        if "Falha ao atualizar" not in message:
            raise Failure(f"the banner does not report the failure: {message!r}")


@test
def open_waits_for_an_update_being_downloaded_and_says_why(m, s):
    """Installing ends the program: a game started meanwhile would be killed."""
    updates, wrapper = publish_update(m, tamper=False)
    manifest = os.path.join(updates, "latest.json")
    os.rename(manifest, manifest + ".later")
    release = os.path.join(m.home, "release-downloads")
    s.stop()
    service = Service(m.home, "--updates", updates, "--hold-downloads", release)
    try:
        d = Driver(m, binary=wrapper)
        register(d, new_nickname())
        os.rename(manifest + ".later", manifest)
        d.click('[data-go="settings"]')
        d.click("#check-update")
        until(lambda: d.run("const b = document.querySelector('.update-banner.is-progress');"
                            "return b ? b.textContent : ''").startswith("Baixando atualização"),
              "the download in progress")
        # The side menu's button is never disabled: it leads home, to the reason.
        d.click("#play-btn")
        d.wait_screen("home")
        reason = d.run("return document.querySelector('.launcher-card .asplit-msg').textContent")
        if reason != "Atualização em andamento: o jogo abre depois que o Ostrevin reiniciar.":
            raise Failure(f"no reason under the greeting: {reason!r}")
        if not d.run("return document.getElementById('play-btn').disabled"):
            raise Failure("the home screen's Open button is enabled during the download")
        screenshot(d, "launcher-open-held-during-download")
        if len(d.handles()) != 1:
            raise Failure("a game window was opened during the download")
        with open(release, "w"):
            pass
        status_file = os.path.join(m.home, "program-status")
        until(lambda: os.path.exists(status_file) and read(status_file).strip(), "the update to end the program")
        if read(status_file).strip() != "0":
            raise Failure(f"the program ended with status {read(status_file).strip()}")
        until(lambda: os.path.exists(os.path.join(m.home, "handoff-args")), "the handed-over installer to run")
    finally:
        service.stop()


@test
def update_that_does_not_start_is_rolled_back_and_the_banner_says_why(m, s):
    with failed_update(m, s, "launcher-update-rolled-back", tamper=False, fail_start=True) as message:
        if not os.path.exists(os.path.join(m.home, "handoff-args")):
            raise Failure("the new version was never started")
        if read(os.path.join(m.home, "Ostrevin.AppImage")) != "the old version":
            raise Failure("the version that did not start was left in place")
        if os.path.exists(os.path.join(m.home, "program-status")):
            raise Failure("the program ended although the new version did not start")
        if "did not start" not in message or "put back" not in message:
            raise Failure(f"the banner does not say why: {message!r}")


@test
def endless_update_download_stops_at_the_cap(m, s):
    with failed_update(m, s, "launcher-update-too-large", tamper=False, endless=True) as message:
        if "larger than this program accepts" not in message:
            raise Failure(f"the banner does not report the cap: {message!r}")
        peak, now = program_memory_kib(m)
        # What the download took at its peak, beyond what the program holds without it.
        if peak - now > (CAP_MIB + 64) * 1024:
            raise Failure(f"the program's resident memory peaked {(peak - now) // 1024} MiB above its "
                          f"steady size, more than the cap of {CAP_MIB} MiB + 64 MiB")
        if os.path.exists(os.path.join(m.home, "handoff-args")):
            raise Failure("something was installed")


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
        # open; a short-lived check of the certificate does not last. Wait
        # until one has been open for a whole second.
        open_since = []

        def held_open():
            if not waiting_on_the_service():
                open_since.clear()
                return False
            open_since[:] = open_since or [time.monotonic()]
            return time.monotonic() - open_since[0] >= 1
        until(held_open, "the program's update check to hold a connection to the service", interval=0.2)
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


# ------------------------------------------------- the engine's confinement
# The web engine's sandbox, the guest window's requests, and what the engine
# would otherwise read from the environment.

def program_pid(m, binary=None):
    """The process id of this test's program (marked with OV_E2E_HOME)."""
    binary = os.path.realpath(binary or BINARY)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != binary:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"OV_E2E_HOME={m.home}".encode() in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    raise Failure("the program's process was not found")


def descendants(root):
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(parent, []).append(int(pid))
        except (OSError, IndexError, ValueError):
            continue
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def process_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict((k, v.strip()) for k, v in (line.split(":", 1) for line in f if ":" in line))


def web_processes(root):
    """(pid, seccomp mode, mount namespace) of every web process under `root`."""
    found = []
    for pid in descendants(root):
        try:
            status = process_status(pid)
            if status.get("Name") != "WebKitWebProces":  # the kernel keeps 15 characters
                continue
            found.append((pid, status.get("Seccomp"), os.readlink(f"/proc/{pid}/ns/mnt")))
        except OSError:
            continue
    return found


def open_game_page(m, d):
    register(d, new_nickname())
    handle, game_x = open_game(d, m.desktop)
    d.switch(handle)
    until(lambda: d.run("return document.readyState === 'complete' && location.pathname === '/'"), "the game page")
    return handle, game_x


@test(passes=("wayland",))
def every_web_process_runs_in_the_engine_sandbox(m, s):
    m.env["OV_E2E_HOME"] = m.home
    d = Driver(m)
    handle, game_x = open_game_page(m, d)
    program = program_pid(m)
    own_namespace = os.readlink(f"/proc/{program}/ns/mnt")
    seen = []

    def both_windows():
        seen[:] = web_processes(program)
        return len(seen) >= 2
    until(both_windows, "the launcher's and the game's web processes", timeout=20)
    for pid, seccomp, namespace in seen:
        if seccomp != "2":
            raise Failure(f"web process {pid} runs without a seccomp filter (Seccomp: {seccomp})")
        if namespace == own_namespace:
            raise Failure(f"web process {pid} shares the program's mount namespace {namespace}")
    # Sandboxed, the game still loads and plays.
    score, hits = play_round(d, handle)
    if hits == 0:
        raise Failure("no target was hit in the sandboxed game page")
    close_game(d, game_x, handle)
    line = engine_line(d, "launcher-settings-sandboxed")
    # It also says which path web pages paint on, and why.
    if not re.fullmatch(r"WebKitGTK 2\.\d+\.\d+ · (GPU|CPU) \(.+\) · sandbox on", line or ""):
        raise Failure(f"the settings screen's engine line says {line!r}")
    d.quit()


class AuthSite:
    """An HTTPS site on loopback (the test certificate of 'localhost') whose
    /locked answers 401 with a realm of its own choosing."""

    PAGE = b"<!doctype html><title>server-401</title><p>The server's own answer.</p>"

    def __init__(self):
        import http.server
        import ssl
        import threading
        page = self.PAGE

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/locked"):
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="Ostrevin update: type your password"')
                else:
                    self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(CA_DIR, "server.pem"), os.path.join(CA_DIR, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.origin = f"https://localhost:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@test
def http_authentication_in_the_game_window_ends_with_the_servers_page(m, s):
    site = AuthSite()
    try:
        d = Driver(m)
        open_game_page(m, d)
        d.run("location.href = arguments[0]", site.origin + "/locked")
        seen = []

        def server_page():
            seen[:] = [d.run("return [location.href, document.title]")]
            return seen[0] == [site.origin + "/locked", "server-401"]
        try:
            until(server_page, "the server's 401 page", timeout=20)
        except Failure as failure:
            raise Failure(f"{failure}; the game window shows {seen} (held on a password prompt?)") from None
        d.quit()
    finally:
        site.close()


def listening_ports():
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


# The program of the build beside the local service: automation off, as released.
RELEASE_LIKE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(SERVICE))), "ostrevin") \
    if SERVICE else ""


def start_painting(m, binary, log_name):
    """Starts `binary` with m.env and waits for its first frame."""
    log = open(os.path.join(m.home, log_name), "wb")
    program = subprocess.Popen([binary], env=m.env, stdout=subprocess.PIPE, stderr=log)
    log.close()
    m.processes.append(program)
    line = until(lambda: program.stdout.readline() or program.poll() is not None, "the program's first frame")
    if program.poll() is not None or not line.startswith(b"first-frame"):
        raise Failure(f"{binary} did not paint (status {program.poll()})")
    return program


@test
def inspector_variables_open_no_port(m, s):
    """Neither a release build nor an automation build listens on the ports
    the engine's remote-inspector variables name."""
    if not os.access(RELEASE_LIKE, os.X_OK):
        raise Failure(f"no program without automation at {RELEASE_LIKE}")
    http_port, server_port = free_port(), free_port()
    m.env.update({"OV_E2E_HOME": m.home, "OSTREVIN_BENCH_FIRST_FRAME": "1",
                  "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{http_port}",
                  "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{server_port}"})
    # The control: the automation build keeps the variable WebDriver needs,
    # so its inspector server comes up. How long that takes after the first
    # frame is how long a listener could hide from the check below.
    program = start_painting(m, BINARY, "automation-program.log")
    try:
        painted = time.monotonic()
        until(lambda: server_port in listening_ports(), "the automation build's inspector server (the control)")
        came_up = time.monotonic() - painted
        if http_port in listening_ports():
            raise Failure("the automation build listens on the HTTP inspector port")
    finally:
        end(program)
    until(lambda: server_port not in listening_ports(), "the inspector port to close")

    program = start_painting(m, RELEASE_LIKE, "release-program.log")
    try:
        time.sleep(max(2.0, 3 * came_up))
        if {http_port, server_port} & listening_ports():
            raise Failure(f"the release build listens on an inspector port: {sorted({http_port, server_port} & listening_ports())}")
    finally:
        end(program)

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


@test(passes=("wayland",))
def a_flood_from_the_game_page_leaves_the_host_answering(m, s):
    m.env["OV_E2E_HOME"] = m.home
    d = Driver(m)
    handle, _ = open_game_page(m, d)
    program = program_pid(m)
    before = int(process_status(program)["VmHWM"].split()[0])
    d.run_async(FLOOD)
    slowest = 0.0
    end_at = time.monotonic() + 120
    while time.monotonic() < end_at:
        started = time.monotonic()
        state = d.run("return window.ovFlood")
        slowest = max(slowest, time.monotonic() - started)
        if state and state.get("done"):
            break
        time.sleep(0.2)
    else:
        raise Failure("the flood did not end within 120 s")
    # The launcher too: its page still calls the host.
    d.switch(d.launcher)
    started = time.monotonic()
    token = d.run_async("const done = arguments[arguments.length - 1];"
                        "hostBridge.invoke('load_session_token').then((v) => done(typeof v), (e) => done(String(e)));")
    slowest = max(slowest, time.monotonic() - started)
    peak = int(process_status(program)["VmHWM"].split()[0])
    print(f"     flood: {state}, host peak {before // 1024} -> {peak // 1024} MiB, slowest answer {slowest:.2f} s",
          flush=True)
    if state["refused"] != 48:
        raise Failure(f"the game page's calls were not all refused: {state}")
    if slowest > 2.0:
        raise Failure(f"the windows took {slowest:.1f} s to answer during the flood")
    if peak - before > 48 * 1024:
        raise Failure(f"the host's peak grew by {(peak - before) // 1024} MiB during the flood")
    if token not in ("string", "object"):
        raise Failure(f"the launcher's own call failed after the flood: {token}")
    d.switch(handle)
    d.quit()


def fixed_target(d):
    """Covers the game page with one element the next steps click."""
    d.run("""const t = document.createElement('div'); t.id = 'ov-e2e-target';
             t.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:rgba(0,0,0,0.01)';
             document.body.appendChild(t);""")


# X only: weston's headless output has no pointer that a lock could hold, so
# the engine reports an error there before any permission is asked for.
@test
def pointer_lock_is_granted_on_a_click(m, s):
    d = Driver(m)
    open_game_page(m, d)
    fixed_target(d)
    d.run("""const t = document.getElementById('ov-e2e-target');
             window.ovLock = 'none';
             document.addEventListener('pointerlockchange', () => { window.ovLock = document.pointerLockElement ? 'locked' : 'released'; });
             document.addEventListener('pointerlockerror', () => { window.ovLock = 'error'; });
             t.addEventListener('click', () => t.requestPointerLock());""")
    d.click("#ov-e2e-target")
    seen = []
    try:
        until(lambda: seen.append(d.run("return window.ovLock")) or seen[-1] == "locked", "pointer lock", timeout=10)
    except Failure as failure:
        raise Failure(f"{failure}; the page saw {seen[-3:]}") from None
    d.run("document.exitPointerLock()")
    d.quit()


def full_screen_round_trip(m, performance):
    d = Driver(m)
    register(d, new_nickname())
    set_performance_mode(d, performance)
    handle, game_x = open_game(d, m.desktop)
    d.switch(handle)
    until(lambda: d.run("return document.readyState === 'complete'"), "the game page")
    fixed_target(d)
    d.run("""const t = document.getElementById('ov-e2e-target');
             t.addEventListener('click', () => document.documentElement.requestFullscreen());""")
    d.click("#ov-e2e-target")
    until(lambda: d.run("return !!document.fullscreenElement"), "the page's full screen")
    # A player leaves full screen after seeing it: wait until the compositor has
    # given the page the whole screen, not just until the engine asked for it.
    until(lambda: d.run("return innerWidth === screen.width && innerHeight === screen.height"),
          "the page to fill the screen")
    d.run("document.getElementById('ov-e2e-target').remove(); document.exitFullscreen()")
    until(lambda: d.run("return !document.fullscreenElement"), "the page to leave full screen")
    d.switch(d.launcher)
    # The window is back in the mode it was opened in.
    if m.desktop.wayland:
        check_game_window_on_wayland(m, d, handle, performance)
    else:
        check_game_window_on_x(m, game_x, performance)
    d.quit()


@test(passes=("wayland",))
def page_full_screen_round_trip_keeps_performance_mode(m, s):
    full_screen_round_trip(m, True)


@test(passes=("wayland",))
def page_full_screen_round_trip_keeps_normal_mode(m, s):
    full_screen_round_trip(m, False)


def engine_line(d, shot=None):
    d.click('[data-go="settings"]')
    until(lambda: d.find("#perf-toggle"), "the settings screen")
    line = d.run("const r = Array.from(document.querySelectorAll('.stat-row'))"
                 ".find((e) => e.firstChild.textContent === 'Engine'); return r ? r.lastChild.textContent : null")
    if shot:
        screenshot(d, shot)
    d.click('[data-go="home"]')
    return line


# Starts the program with bubblewrap out of its sight (a mount namespace of its
# own, /dev/null over the program), as on a system without it.
NO_BUBBLEWRAP = """#!/bin/sh
exec unshare -m sh -c 'mount --bind /dev/null /usr/bin/bwrap && exec "$0" "$@" 2> "$OV_E2E_HOME/program-stderr"' \
  "$OV_E2E_PROGRAM" "$@"
"""


@test
def without_the_sandbox_the_program_says_so_and_keeps_the_game_on_the_service(m, s):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("     skipped: needs root and unshare (a mount namespace hides bubblewrap from the program)",
              flush=True)
        return
    wrapper = os.path.join(m.home, "no-bubblewrap.sh")
    with open(wrapper, "w") as f:
        f.write(NO_BUBBLEWRAP)
    os.chmod(wrapper, 0o755)
    m.env.update({"OV_E2E_HOME": m.home, "OV_E2E_PROGRAM": BINARY})
    site = AuthSite()
    try:
        d = Driver(m, binary=wrapper)
        warning = "web pages run without the web engine's sandbox: bubblewrap is not installed"
        stderr_file = os.path.join(m.home, "program-stderr")
        try:
            until(lambda: warning in read(stderr_file), "the start-up warning", timeout=10)
        except Failure:
            raise Failure(f"no warning at start-up: {read(stderr_file)[-1000:]!r}") from None
        handle, game_x = open_game_page(m, d)
        # Another site, even one the engine would trust, is not shown there.
        d.run("location.href = arguments[0]", site.origin + "/elsewhere")
        time.sleep(3)
        shown = d.run("return location.href")
        if not shown.startswith(f"https://localhost:{PORT}/"):
            raise Failure(f"the unsandboxed game window left the service for {shown}")
        close_game(d, game_x, handle)
        line = engine_line(d, "launcher-settings-without-sandbox")
        if not line or "sandbox off (bubblewrap is not installed" not in line:
            raise Failure(f"the settings screen's engine line says {line!r}")
        d.quit()
    finally:
        site.close()


# A second site on loopback (another origin: the test certificate's host on a
# port of its own) with one of each thing a page may load: a picture, a
# script, data for fetch (open to every origin), a WebSocket that says
# "hello", and a page for a frame that asks a prompt and shows an alert.
PIXEL_PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==")
FRAME_PAGE = b"""<!doctype html><title>frame</title><script>
const typed = prompt('Type your Ostrevin password', 'x');
parent.postMessage({prompt: typed === null ? 'cancelled' : 'typed ' + typed}, '*');
alert('Your session has ended: sign in again');
parent.postMessage({alert: 'answered'}, '*');
</script>"""


class ProbeSite:
    def __init__(self):
        import hashlib
        import http.server
        import ssl
        import threading

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self, content_type, body, *headers):
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?")[0]
                if path == "/pixel.png":
                    self.answer("image/png", PIXEL_PNG)
                elif path == "/probe.js":
                    self.answer("text/javascript", b"window.ovProbeRan = true;")
                elif path == "/data":
                    self.answer("text/plain", b"probe data", ("Access-Control-Allow-Origin", "*"))
                elif path == "/frame.html":
                    self.answer("text/html; charset=utf-8", FRAME_PAGE)
                elif path == "/socket" and self.headers.get("Upgrade", "").lower() == "websocket":
                    accept = base64.b64encode(hashlib.sha1(
                        (self.headers["Sec-WebSocket-Key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()
                    ).digest()).decode()
                    self.send_response(101)
                    self.send_header("Upgrade", "websocket")
                    self.send_header("Connection", "Upgrade")
                    self.send_header("Sec-WebSocket-Accept", accept)
                    self.end_headers()
                    self.wfile.write(b"\x81\x05hello")  # one unmasked text frame
                    self.wfile.flush()
                    self.close_connection = True
                    try:
                        self.rfile.read(2)  # until the page closes it
                    except OSError:
                        pass
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()

            def log_message(self, *args):
                pass
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(CA_DIR, "server.pem"), os.path.join(CA_DIR, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.origin = f"https://localhost:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# A load from the game page: "loaded", "failed" or "no answer".
GAME_PROBE = """
    const [kind, url] = [arguments[0], arguments[1]];
    const done = arguments[arguments.length - 1];
    let finished = false;
    const finish = (what) => { if (!finished) { finished = true; done(what); } };
    if (kind === 'image') {
      const image = new Image();
      image.onload = () => finish('loaded');
      image.onerror = () => finish('failed');
      image.src = url;
    } else if (kind === 'script') {
      window.ovProbeRan = false;
      const script = document.createElement('script');
      script.onload = () => finish(window.ovProbeRan ? 'loaded' : 'failed');
      script.onerror = () => finish('failed');
      script.src = url;
      document.head.appendChild(script);
    } else if (kind === 'fetch') {
      fetch(url).then((r) => finish(r.ok ? 'loaded' : 'failed'), () => finish('failed'));
    } else {
      const socket = new WebSocket(url);
      socket.onmessage = (e) => { finish(e.data === 'hello' ? 'loaded' : 'failed'); socket.close(); };
      socket.onerror = socket.onclose = () => finish('failed');
    }
    setTimeout(() => finish('no answer'), 20000);"""


def probe_second_origin(m, d, expected):
    """Loads one of each kind from a second loopback origin into the game page;
    every one must end as `expected`, while the service's own still load."""
    site = ProbeSite()
    try:
        open_game_page(m, d)
        service = f"https://localhost:{PORT}"
        socket_origin = site.origin.replace("https://", "wss://")
        probes = [("image", site.origin + "/pixel.png", expected), ("script", site.origin + "/probe.js", expected),
                  ("fetch", site.origin + "/data", expected), ("socket", socket_origin + "/socket", expected),
                  ("image", service + "/assets/ranks/3.png", "loaded"), ("fetch", service + "/api/game/me", "loaded")]
        outcomes = [(kind, url, d.run_async(GAME_PROBE, kind, url)) for kind, url, _ in probes]
        wrong = [f"{kind} {url}: {got} (expected {want})"
                 for (kind, url, got), (_, _, want) in zip(outcomes, probes) if got != want]
        if wrong:
            raise Failure("in the game window: " + "; ".join(wrong))
    finally:
        site.close()


@test
def without_the_sandbox_the_game_window_loads_nothing_from_elsewhere(m, s):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("     skipped: needs root and unshare (a mount namespace hides bubblewrap from the program)",
              flush=True)
        return
    wrapper = os.path.join(m.home, "no-bubblewrap.sh")
    with open(wrapper, "w") as f:
        f.write(NO_BUBBLEWRAP)
    os.chmod(wrapper, 0o755)
    m.env.update({"OV_E2E_HOME": m.home, "OV_E2E_PROGRAM": BINARY})
    d = Driver(m, binary=wrapper)
    stderr_file = os.path.join(m.home, "program-stderr")
    until(lambda: "without the web engine's sandbox" in read(stderr_file), "the start-up warning", timeout=10)
    probe_second_origin(m, d, "failed")
    warning = "the game window loads nothing but the service's own origin"
    if warning not in read(stderr_file):
        raise Failure(f"the warning does not say what holds: {read(stderr_file)[-1000:]!r}")
    d.quit()


@test
def with_the_sandbox_the_game_window_loads_from_elsewhere_as_before(m, s):
    d = Driver(m)
    probe_second_origin(m, d, "loaded")
    d.quit()


# The desktop's default browser, as GIO finds it for the user (XDG MIME
# settings): a stand-in that writes down each address it is given.
BROWSER = """#!/bin/sh
printf '%s\\n' "$1" >> "$(dirname "$0")/browser-log"
"""


def install_browser(m):
    recorder = os.path.join(m.home, "browser")
    with open(recorder, "w") as f:
        f.write(BROWSER)
    os.chmod(recorder, 0o755)
    applications = os.path.join(m.env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "ov-e2e-browser.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Browser\nExec={recorder} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(m.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=ov-e2e-browser.desktop\n"
                "x-scheme-handler/http=ov-e2e-browser.desktop\n")
    return os.path.join(m.home, "browser-log")


LINK_SCRIPT = """
    const link = document.createElement('a');
    link.id = 'ov-e2e-link';
    link.href = arguments[0];
    link.textContent = 'Open the help pages';
    link.style.cssText = 'position:fixed;left:20px;top:20px;z-index:2147483647;font-size:32px;' +
                         'background:#fff;color:#000;padding:10px';
    document.body.appendChild(link);"""


@test
def the_launcher_hands_an_address_to_the_browser_only_for_a_link_the_user_follows(m, s):
    log = install_browser(m)
    d = Driver(m)
    d.wait_screen("login")
    base = "https://help.ostrevin.example/"
    # Refused: a scripted change of address, a meta refresh, a link a script
    # follows; each done by the page on its own, later (the engine counts a
    # timer set within a second of a click as part of it).
    later = "const u = arguments[0]; setTimeout(() => { %s }, 1500);"
    d.run(later % "location.href = u;", base + "scripted")
    d.run(later % ("const meta = document.createElement('meta'); meta.httpEquiv = 'refresh';"
                   "meta.content = '0;url=' + u; document.head.appendChild(meta);"), base + "refresh")
    d.run(LINK_SCRIPT, base + "script-clicked")
    d.run(later % "document.getElementById('ov-e2e-link').click();", "")
    time.sleep(4)
    d.run("document.getElementById('ov-e2e-link').remove()")
    # Handed over: the user's own click on a link.
    d.run(LINK_SCRIPT, base + "clicked")
    d.click("#ov-e2e-link")
    until(lambda: os.path.exists(log) and base + "clicked" in read(log), "the clicked link in the browser")
    time.sleep(1)
    opened = read(log).split()
    if opened != [base + "clicked"]:
        raise Failure(f"the browser was given {opened}, expected only the clicked link")
    shown = d.run("return location.href")
    if not shown.startswith("ostrevin://localhost/"):
        raise Failure(f"the launcher window left its page for {shown}")
    d.wait_screen("login")
    d.quit()


@test
def a_frame_of_another_site_cannot_prompt_or_speak_as_the_service(m, s):
    site = ProbeSite()
    try:
        d = Driver(m)
        handle, game_x = open_game_page(m, d)
        d.run("window.ovFrameSaid = []; addEventListener('message', (e) => ovFrameSaid.push(e.data));"
              "const frame = document.createElement('iframe'); frame.src = arguments[0];"
              "document.body.appendChild(frame);", site.origin + "/frame.html")
        # The prompt is answered at once, as cancelled, without a window; the
        # alert after it is shown, headed so that it does not pass for the
        # service's. (While it is open WebDriver runs no script.)
        heading = f"https://localhost:{PORT}, or a site shown inside it, says"
        dialog = until(lambda: next(iter(windows_named(heading)), None),
                       "the alert headed as possibly another site's", timeout=20)
        if windows_named(f"https://localhost:{PORT} says"):
            raise Failure("a dialog is headed as the service's own")
        send_delete_request(dialog)
        said = until(lambda: d.run("return ovFrameSaid.length >= 2 && ovFrameSaid"), "the frame's dialogs answered",
                     timeout=20)
        if said != [{"prompt": "cancelled"}, {"alert": "answered"}]:
            raise Failure(f"the frame's dialogs were answered {said}")
        close_game(d, game_x, handle)
        d.quit()
    finally:
        site.close()


def run_tests(desktop):
    CURRENT_PASS[0] = desktop.name
    passed = failed = 0
    for fn in TESTS:
        if (ONLY and not any(word in fn.__name__ for word in ONLY.split(","))) or desktop.name not in fn.passes:
            continue
        started = time.monotonic()
        machine = service = None
        name = f"{fn.__name__} [{desktop.name}]"
        try:
            machine = Machine(desktop)
            service = Service(machine.home)
            fn(machine, service)
            passed += 1
            print(f"ok   {name} ({time.monotonic() - started:.1f}s)", flush=True)
        except Exception as error:  # one test's failure must not stop the others
            failed += 1
            print(f"FAIL {name} ({time.monotonic() - started:.1f}s): {error}", flush=True)
            traceback.print_exc()
            if machine:
                for log_name in sorted(os.listdir(machine.home)):
                    if log_name.endswith(".log"):
                        with open(os.path.join(machine.home, log_name), "rb") as log:
                            tail = log.read()[-3000:].decode(errors="replace")
                        print(f"--- {log_name}\n{tail}", flush=True)
        finally:
            # Any program or driver left over from a failed test.
            if service:
                service.stop()
            if machine:
                machine.close()
    return passed, failed


def main(argv):
    passes = argv or list(PASSES)
    unknown = [p for p in passes if p not in PASSES]
    if unknown:
        print(f"e2e: unknown pass {', '.join(unknown)} (known: {', '.join(PASSES)})", file=sys.stderr)
        return 2
    missing = [n for n, v in (("OSTREVIN_AUTOMATION_BINARY", BINARY), ("OSTREVIN_LOCAL_SERVICE", SERVICE),
                              ("OSTREVIN_E2E_CA_DIR", CA_DIR), ("OSTREVIN_E2E_KEY", KEY)) if not v]
    if any(not p.startswith("wayland") for p in passes) and not os.environ.get("DISPLAY"):
        missing.append("DISPLAY")
    if any(p.startswith("wayland") for p in passes) and not shutil.which("weston"):
        missing.append("weston (tools/install-deps.sh installs it)")
    if missing:
        print("e2e: missing " + ", ".join(missing), file=sys.stderr)
        return 2
    passed = failed = 0
    for name in passes:
        desktop = None
        try:
            desktop = Pass(name)
            desktop.start()
            print(f"e2e: {name}: " + ("weston (headless, pixman) at scale %d" % desktop.scale if desktop.wayland else
                  ("openbox manages the windows" if desktop.window_manager else
                   "no window manager (openbox is not installed)") + f", scale {desktop.scale}"), flush=True)
            p, f = run_tests(desktop)
            passed, failed = passed + p, failed + f
        except Failure as error:
            failed += 1
            print(f"FAIL the {name} desktop: {error}", flush=True)
        finally:
            if desktop:
                desktop.close()
    print(f"{passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
