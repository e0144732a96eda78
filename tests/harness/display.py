"""The desktops the tests show windows on: a virtual X display (Xvfb) with
openbox managing its windows, or a weston of its own on Wayland (headless
backend, CPU rendering); and what X says about a window (xprop, xwininfo,
xdotool), for the passes on X."""
import ctypes
import os
import shutil
import subprocess
import tempfile

from .processes import end
from .wait import Failure, until

SCREEN = (1920, 1080)  # pixels, on every desktop


# ------------------------------------------------------------ a virtual X display

class VirtualDisplay:
    """Xvfb with a screen of `size` pixels; `name` is its DISPLAY. Xvfb picks a free display
    number itself (-displayfd) and writes it once it accepts connections, so
    displays started side by side never race for one."""

    def __init__(self, size=SCREEN, extra=()):
        """`extra`: more of Xvfb's arguments, e.g. ("-extension", "GLX")."""
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{size[0]}x{size[1]}x24", "-nolisten", "tcp",
             "-noreset", *extra], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        try:
            # An empty read means Xvfb ended before it wrote a number.
            with os.fdopen(read_end) as numbers:
                number = numbers.readline().strip()
            if not number.isdigit():
                raise Failure(f"Xvfb did not start (status {self.process.wait(timeout=10)})")
            self.name = f":{number}"
        except BaseException:
            self.close()
            raise

    def close(self):
        end(self.process)


# ------------------------------------------------------------------- X queries

def xquery(*args):
    """The output of an X tool run on the current DISPLAY."""
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout


def windows_named(name):
    return [w for w in xquery("xdotool", "search", "--name", f"^{name}$").split() if w]


def map_state(window):
    for line in xquery("xwininfo", "-id", window).splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return "gone"


def viewable_windows(name):
    return [w for w in windows_named(name) if map_state(w) == "IsViewable"]


def window_property(window, name):
    return xquery("xprop", "-id", window, name).strip()


def decorated(motif_hints):
    """Reads xprop's _MOTIF_WM_HINTS: flags, functions, decorations, …; a
    window without the property, or without the decorations flag, keeps them."""
    if "=" not in motif_hints:
        return True
    values = [int(v.strip(), 0) for v in motif_hints.split("=", 1)[1].split(",") if v.strip()]
    return len(values) < 3 or not (values[0] & 2) or values[2] != 0


def display_size():
    width, height = xquery("xdotool", "getdisplaygeometry").split()
    return int(width), int(height)


def window_geometry(window):
    """(x, y, width, height) of a client window, position on the screen."""
    text = xquery("xdotool", "getwindowgeometry", window)
    position = text.split("Position:", 1)[1].split("(", 1)[0].strip()
    size = text.split("Geometry:", 1)[1].split()[0]
    left, top = (int(v) for v in position.split(","))
    width, height = (int(v) for v in size.split("x"))
    return left, top, width, height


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


def start_window_manager():
    """Openbox on the current display, or None when it is not installed."""
    if not shutil.which("openbox"):
        return None
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    until(lambda: "window id" in xquery("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), "the window manager")
    return wm


# ------------------------------------------------------------------ one desktop

def pixel(capture, x, y):
    width, _, pixels = capture
    offset = (y * width + x) * 3
    return tuple(pixels[offset:offset + 3])


class Desktop:
    """The desktop of one pass, named "x11", "x11@2", "wayland" or "wayland@2":
    on X the caller's display with openbox on it (GDK_SCALE for scale 2), on
    Wayland a weston of its own. `env` holds what a program started on it
    needs changed (None: removed)."""

    def __init__(self, name, shots=""):
        self.name = name
        self.wayland = name.startswith("wayland")
        self.scale = int(name.split("@")[1]) if "@" in name else 1
        self.shots = shots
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
        log_path = os.path.join(self.runtime, "weston.log")
        self.log = open(log_path, "wb")
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        self.compositor = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman", f"--socket={socket_name}",
             f"--width={SCREEN[0] // self.scale}", f"--height={SCREEN[1] // self.scale}", f"--scale={self.scale}",
             "--idle-time=0", "--debug"], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        until(lambda: os.path.exists(os.path.join(self.runtime, socket_name)) or self.compositor.poll() is not None,
              "weston")
        if self.compositor.poll() is not None:
            with open(log_path, errors="replace") as f:
                raise Failure("weston did not start: " + f.read()[-2000:])
        self.env = {"WAYLAND_DISPLAY": socket_name, "XDG_RUNTIME_DIR": self.runtime, "GDK_BACKEND": "wayland",
                    "DISPLAY": None}
        # Captures answer once the output is up.
        until(self.capture, "weston's first frame")

    def describe(self):
        if self.wayland:
            return f"weston (headless, pixman) at scale {self.scale}"
        manager = "openbox manages the windows" if self.window_manager else \
            "no window manager (openbox is not installed)"
        return f"{manager}, scale {self.scale}"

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
        """Keeps the compositor's capture in the shots folder once painted(capture) holds."""
        if not self.shots or not self.wayland:
            return
        # The capture itself is no use in a failure's message: only whether one came.
        width, height, pixels = until(lambda: (lambda c: c if c and painted(c) else None)(self.capture()),
                                      f"the {name} painted on the screen", interval=0.5)
        os.makedirs(self.shots, exist_ok=True)
        subprocess.run(["convert", "-size", f"{width}x{height}", "-depth", "8", "rgb:-", "-strip", "-colors", "256",
                        "PNG8:" + os.path.join(self.shots, f"{self.name.replace('@', '-scale')}-{name}.png")],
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
