#!/usr/bin/env python3
"""Start-up benchmark: the launcher against the floor, side by side.

The floor is the least a WebKitGTK program does to show one static page from a
custom scheme (bench/floor.c). Both programs print "first-frame <monotonic
seconds>" when their page's first frame has been painted (two animation frames
after the document starts); the launcher does so only with
OSTREVIN_BENCH_FIRST_FRAME=1. Runs alternate between the two programs on one
private X server and print, for each, the median time from process start to
the first frame and the median peak memory of its largest process (peak
resident set, VmHWM), plus the whole process tree's proportional set size one
second after the first frame.

The launcher gets a private session bus with an unlocked keyring, as on a
desktop, so it goes on from its first frame to the sign-in screen of a new
user, pictures included. bench/playing.py prints these figures together with
the launcher's while a game is played.

    bench/startup.py [--runs N] [--launcher PATH] [--with-page] [--no-glx] [--settle S]
                     [--other NAME=PATH ...]

--no-glx starts the X server without its GLX extension, so the floor gets no
OpenGL either and WebKit paints its page on the CPU. With GLX (the default) the
floor uses Mesa's software GL, whose textures live in the web process's own
memory. The launcher page paints on the CPU in both cases.

Targets: time <= 1.15 x floor, memory <= 1.10 x floor.
"""
import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))  # the test harness
from harness.display import VirtualDisplay  # noqa: E402
from harness.processes import descendants, end  # noqa: E402
from harness.session import Session  # noqa: E402


def build_floor(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    binary = os.path.join(out_dir, "floor")
    source = os.path.join(ROOT, "bench", "floor.c")
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        flags = subprocess.check_output(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], text=True).split()
        subprocess.check_call(["cc", "-O2", source, "-o", binary] + flags)
    return binary


def start_xvfb(glx=True):
    """A private X server, without its GLX extension unless `glx`."""
    return VirtualDisplay(extra=() if glx else ("-extension", "GLX"))


def process_tree(pid):
    return [pid, *descendants(pid)]


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_once(binary, env, settle, timeout=90):
    start = time.monotonic()
    process = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        ready, _, _ = select.select([process.stdout], [], [], timeout)
        line = process.stdout.readline().decode() if ready else ""
        if not line.startswith("first-frame "):
            return None
        first_frame = float(line.split()[1]) - start
        time.sleep(settle)
        pids = process_tree(process.pid)
        largest = max(status_kib(p, "VmHWM") for p in pids)
        tree_pss = sum(pss_kib(p) for p in pids)
        return first_frame, largest / 1024, tree_pss / 1024
    finally:
        end(process)


def private_session(home):
    """A session bus with an unlocked keyring, as on a desktop: without one the
    launcher waits for the secret service and never gets past its first frame
    to the sign-in screen a new user sees. Returns the session (None when
    dbus-daemon or gnome-keyring is missing) and the variables that reach it."""
    if not (shutil.which("dbus-daemon") and shutil.which("gnome-keyring-daemon")):
        return None, {}
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "keyring-data"))
    session = Session(env)
    return session, {"DBUS_SESSION_BUS_ADDRESS": env["DBUS_SESSION_BUS_ADDRESS"]}


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def startup_figures(runs, launcher, glx=True, with_page=False, settle=1.0, others=()):
    """Runs the floor and the launcher (and floor+page, and other builds given
    as (name, path)) alternately and prints the table; returns
    {name: (first frame s, largest peak MiB, tree PSS MiB)}."""
    floor = build_floor(os.path.join(ROOT, os.environ.get("OSTREVIN_BUILD_DIR", "build"), "bench"))
    xvfb = start_xvfb(glx=glx)
    display = xvfb.name
    home = tempfile.mkdtemp(prefix="ov-bench-")
    session = None
    try:
        session, bus_env = private_session(home)
        programs = {"floor": floor, "launcher": launcher}
        page_dir = os.path.join(os.path.dirname(launcher), "ui-dist")
        if with_page and os.path.isdir(page_dir):
            programs["floor+page"] = floor
        programs.update(others)
        results = {name: [] for name in programs}
        for name, binary in programs.items():
            env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", OSTREVIN_BENCH_FIRST_FRAME="1",
                       XDG_DATA_HOME=os.path.join(home, name, "data"),
                       XDG_CACHE_HOME=os.path.join(home, name, "cache"),
                       XDG_CONFIG_HOME=os.path.join(home, name, "config"), **bus_env)
            if name == "floor+page":
                env["FLOOR_PAGE_DIR"] = page_dir
            programs[name] = (binary, env)
            run_once(binary, env, 0.2)  # warm-up: first-run storage set-up, disk cache
        failures = {name: 0 for name in programs}
        loads = [load_average()]
        for _ in range(runs):
            for name, (binary, env) in programs.items():
                sample = run_once(binary, env, settle)
                if sample is None:
                    failures[name] += 1
                else:
                    results[name].append(sample)
        loads.append(load_average())
        for name, count in failures.items():
            if count:
                print(f"{name}: {count} run(s) showed no first frame within 90 s")
            if not results[name]:
                sys.exit(f"{name}: no successful run")

        medians = {}
        print("X server " + ("with GLX: Mesa's software GL" if glx else "without GLX: WebKit paints on the CPU")
              + f"; load average {loads[0]} before, {loads[1]} after")
        print(f"{'program':10} {'first frame':>12} {'largest process peak':>21} {'tree PSS':>10}   ({runs} runs)")
        for name, samples in results.items():
            t = statistics.median(s[0] for s in samples)
            m = statistics.median(s[1] for s in samples)
            p = statistics.median(s[2] for s in samples)
            medians[name] = (t, m, p)
            print(f"{name:10} {t * 1000:10.0f} ms {m:17.1f} MiB {p:6.1f} MiB")
        (ft, fm, fp), (lt, lm, lp) = medians["floor"], medians["launcher"]
        print(f"time ratio    {lt / ft:.3f}  (target <= 1.15)")
        print(f"memory ratio  {lm / fm:.3f}  (target <= 1.10; tree PSS ratio {lp / fp:.3f})")
        if "floor+page" in medians:
            pt, pm, pp = medians["floor+page"]
            print(f"launcher against floor+page (host overhead alone): time {lt / pt:.3f}, memory {lm / pm:.3f}")
        for name, _ in others:
            ot, om, op = medians[name]
            print(f"{name} against floor: time {ot / ft:.3f}, memory {om / fm:.3f} (tree PSS {op / fp:.3f})")
        return medians
    finally:
        if session:
            session.close()
        xvfb.close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--launcher", default=os.path.join(ROOT, os.environ.get("OSTREVIN_BUILD_DIR", "build"),
                                                           "ostrevin"))
    parser.add_argument("--no-glx", action="store_true",
                        help="run the X server without GLX, so WebKit paints on the CPU")
    parser.add_argument("--with-page", action="store_true",
                        help="also run the floor program serving the launcher page's files (floor+page), "
                             "which tells the page's own cost apart from the host's")
    parser.add_argument("--settle", type=float, default=1.0, help="seconds after the first frame before memory")
    parser.add_argument("--other", action="append", default=[], metavar="NAME=PATH",
                        help="another build to run alongside, e.g. the same program before a change")
    args = parser.parse_args()
    if not os.path.exists(args.launcher):
        sys.exit(f"no launcher at {args.launcher}: build it first (tools/dev/build.sh)")
    others = [tuple(o.split("=", 1)) for o in args.other]
    if any(len(o) != 2 or not os.path.exists(o[1]) for o in others):
        sys.exit("--other takes NAME=PATH of an existing program")
    startup_figures(args.runs, args.launcher, glx=not args.no_glx, with_page=args.with_page, settle=args.settle,
                    others=others)


if __name__ == "__main__":
    main()
