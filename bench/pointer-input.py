#!/usr/bin/env python3
"""Pointer input: what a locked pointer gives a game page, on X and on Wayland.

An aim trainer turns the mouse with pointer lock, so this asks, on each
desktop a player runs, the engine the program uses (bench/floor.c, the bare
engine opening one address) and Debian's chromium beside it:

  - whether `requestPointerLock({unadjustedMovement: true})` is granted;
  - whether plain `requestPointerLock()` is;
  - how much of a locked pointer's motion reaches the page: 20 XTest moves of
    1 and of 10 device pixels each way, summed from `movementX`/`movementY`,
    against what the moves amount to in CSS pixels (device pixels / scale).

Desktops: Xvfb with openbox at scale 1 and with GDK_SCALE=2 (chromium gets
--force-device-scale-factor=2), and weston on Wayland at scale 1 and 2. The
Wayland passes run weston's X11 backend on their own Xvfb (pixman), not the
headless one, because only that gives weston a seat with a pointer that a lock
can hold; the XTest moves reach weston as plain motion, without the pointer
acceleration a desktop's input stack would add.

    bench/pointer-input.py [--desktops x11,x11@2,wayland,wayland@2] [--engines webkit,chromium]

Needs what tools/dev/install-deps.sh installs (Xvfb, openbox, xdotool, weston,
chromium, the WebKitGTK headers for bench/floor.c).
"""
import argparse
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import startup  # noqa: E402
from harness.processes import end  # noqa: E402
from harness.wait import Failure, until  # noqa: E402

MOVES = 20
STEPS = (1, 10)
CLICK_AT = (300, 300)

# The page reports every change to the server it came from; the run's id in
# the address keeps one launch's reports apart from the next one's.
PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>pointer</title></head>
<body style="margin:0;background:#123"><div id="t" style="position:fixed;inset:0"></div><script>
const q = new URLSearchParams(location.search);
const r = {id: q.get('id'), mode: q.get('mode'), result: 'none', locked: false, dx: 0, dy: 0, events: 0};
const report = () => fetch('/report?' + encodeURIComponent(JSON.stringify(r)));
document.addEventListener('pointerlockchange', () => { r.locked = !!document.pointerLockElement; report(); });
document.addEventListener('pointerlockerror', () => { r.result = r.result === 'none' ? 'error' : r.result; report(); });
document.addEventListener('mousemove', e => {
  if (!document.pointerLockElement) return;
  r.dx += e.movementX; r.dy += e.movementY; r.events++; report();
});
t.addEventListener('click', () => {
  let p;
  try {
    p = r.mode === 'unadjusted' ? t.requestPointerLock({unadjustedMovement: true}) : t.requestPointerLock();
  } catch (e) { r.result = 'threw ' + e.name + ': ' + e.message; report(); return; }
  if (p && p.then) p.then(() => { r.result = 'granted'; report(); }, e => { r.result = e.name + ': ' + e.message; report(); });
  else { r.result = 'no promise'; report(); }
});
report();
</script></body></html>"""


class Reports(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.latest = {}
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), Handler)

    def get(self, run_id):
        with self.lock:
            return self.latest.get(run_id)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/report":
            state = json.loads(urllib.parse.unquote(query))
            with self.server.lock:
                self.server.latest[state["id"]] = state
            body, kind = b"", "text/plain"
        else:
            body, kind = PAGE.encode(), "text/html"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Desktop:
    """An X server, and on it either openbox or a weston of its own."""

    def __init__(self, name):
        self.name = name
        self.wayland = name.startswith("wayland")
        self.scale = 2 if name.endswith("@2") else 1
        self.runtime = tempfile.mkdtemp(prefix="ov-pointer-")
        os.chmod(self.runtime, 0o700)
        self.xvfb = startup.start_xvfb()
        self.display = self.xvfb.name
        self.env = dict(os.environ, DISPLAY=self.display, XDG_RUNTIME_DIR=self.runtime, HOME=self.runtime)
        self.env.pop("WAYLAND_DISPLAY", None)
        if self.wayland:
            socket = "wayland-pointer"
            self.shell = subprocess.Popen(
                ["weston", "--backend=x11-backend.so", "--use-pixman", "--shell=kiosk-shell.so", "--idle-time=0",
                 f"--socket={socket}", "--width=1280", "--height=720", f"--scale={self.scale}"],
                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            until(lambda: os.path.exists(os.path.join(self.runtime, socket)), "weston")
            self.env.update(WAYLAND_DISPLAY=socket, GDK_BACKEND="wayland")
        else:
            self.shell = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
            self.env.update(GDK_BACKEND="x11")
            if self.scale == 2:
                self.env.update(GDK_SCALE="2")
            time.sleep(0.5)  # openbox takes the screen before the first window maps

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True)

    def close(self):
        end(self.shell)
        self.xvfb.close()
        shutil.rmtree(self.runtime, ignore_errors=True)


def engine_command(engine, desktop, url, floor, profile):
    if engine == "webkit":
        return [floor], {"FLOOR_URL": url}
    command = ["chromium", f"--user-data-dir={profile}", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--start-maximized", f"--app={url}"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # chromium refuses to start as root otherwise
    if desktop.wayland:
        command.append("--ozone-platform=wayland")
    elif desktop.scale == 2:
        command.append("--force-device-scale-factor=2")
    return command, {}


def launch(reports, desktop, engine, mode, steps, floor, serial):
    """One launch: load, click, then each step's moves. Returns the page's reports."""
    run_id = f"{desktop.name}-{engine}-{mode}-{serial}"
    url = f"http://127.0.0.1:{reports.server_port}/page?id={urllib.parse.quote(run_id)}&mode={mode}"
    profile = tempfile.mkdtemp(prefix="ov-pointer-profile-")
    command, extra = engine_command(engine, desktop, url, floor, profile)
    process = subprocess.Popen(command, env=dict(desktop.env, **extra), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        until(lambda: reports.get(run_id), f"{engine}'s page on {desktop.name}", timeout=40)

        # A window can show its page before it takes input: click again until
        # the page has an answer to its request.
        def answered():
            desktop.xdotool("mousemove", str(CLICK_AT[0]), str(CLICK_AT[1]), "click", "1")
            end = time.monotonic() + 1.0
            while time.monotonic() < end:
                state = reports.get(run_id)
                if state["result"] != "none":
                    return state
                time.sleep(0.05)
            return None
        state = until(answered, f"the answer to {engine}'s lock request on {desktop.name}", timeout=30)
        moved = []
        if state["locked"] or state["result"] == "granted":
            until(lambda: reports.get(run_id)["locked"], "the lock to take hold")
            for step in steps:
                before = reports.get(run_id)
                for _ in range(MOVES):
                    desktop.xdotool("mousemove_relative", "--", str(step), str(step))
                    time.sleep(0.03)
                time.sleep(0.5)
                after = reports.get(run_id)
                moved.append((step, after["dx"] - before["dx"], after["dy"] - before["dy"],
                              after["events"] - before["events"]))
        return state["result"], moved
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--desktops", default="x11,x11@2,wayland,wayland@2")
    parser.add_argument("--engines", default="webkit,chromium")
    args = parser.parse_args()
    for tool in ("Xvfb", "openbox", "xdotool", "weston", "chromium"):
        if not shutil.which(tool):
            sys.exit(f"pointer-input: {tool} is missing (tools/dev/install-deps.sh installs it)")
    floor = startup.build_floor(os.path.join(ROOT, os.environ.get("OSTREVIN_BUILD_DIR", "build"), "bench"))
    reports = Reports()
    threading.Thread(target=reports.serve_forever, daemon=True).start()
    rows = []
    serial = 0
    for name in args.desktops.split(","):
        for engine in args.engines.split(","):
            # A desktop of its own per engine: chromium on a scaled weston that
            # showed the other engine before takes no clicks.
            desktop = Desktop(name)
            try:
                for mode, steps in (("unadjusted", ()), ("plain", STEPS)):
                    serial += 1
                    try:
                        result, moved = launch(reports, desktop, engine, mode, steps, floor, serial)
                    except Failure as failure:
                        result, moved = f"failed: {failure}", []
                    rows.append((name, engine, mode, result, moved, desktop.scale))
            finally:
                desktop.close()
    reports.shutdown()

    print(f"{'desktop':10} {'engine':9} {'request':11} answer")
    for name, engine, mode, result, moved, scale in rows:
        print(f"{name:10} {engine:9} {mode:11} {result}")
        for step, dx, dy, events in moved:
            want = MOVES * step / scale
            print(f"{'':32}{MOVES} moves of {step:2} px: {events:2} events, movement {dx:g},{dy:g} CSS px "
                  f"of {want:g},{want:g} ({100 * dx / want:.0f} %, {100 * dy / want:.0f} %)")
    print("\n(moves: XTest relative motion of the X pointer; on Wayland it reaches the page through weston)")
    for name, engine, mode, result, moved, scale in rows:
        for step, dx, dy, _ in moved:
            want = MOVES * step / scale
            print(f"{engine} {name} motion reaching the page, {step} px moves, percent: "
                  f"{100 * min(dx, dy) / want:.0f}")


if __name__ == "__main__":
    main()
