#!/usr/bin/env python3
"""Footprint benchmark: start-up and play, side by side in one run.

Prints, in one run:
  1. the start-up figures of bench/startup.py: the floor and the launcher at
     its first frame (time and largest process peak), with their ratios;
  2. the launcher while a game is played: a new account signs in, the home
     screen settles and the launcher's web process is measured; then play is
     pressed, and 30 s after the game window opened the launcher's own
     processes are measured again (its web process, the host, the network
     process), beside the game's web process;
  3. the time from closing the game window to the launcher's first frame with
     its home screen (the page marks "launcher-shown" once the first frame
     after it is visible again has been drawn);
  4. the ratios against the targets.

Memory while playing is what a process holds at that moment: resident set
(VmRSS), proportional set size (PSS, shared pages split between the processes
that map them) and private pages (mapped by this process alone: what ending it
would give back; the engine's code, shared with the game's web process, is
not among them). Peaks (VmHWM) cannot fall, so they say nothing about
what a hidden launcher gives back.

The play part drives the automation build through WebKitWebDriver against the
local service, the way tests/e2e/run.py does (and with its helpers: tests/e2e,
tests/harness), on its own X server with openbox:

    bench/playing.py [--runs 3] [--startup-runs 7] [--wait 30] [--settle 1] [--no-glx]

Needs what tools/run-tests.sh sets up: OSTREVIN_AUTOMATION_BINARY (default
build-automation/ostrevin), OSTREVIN_LOCAL_SERVICE (default
build/local-service/ostrevin-local-service), OSTREVIN_E2E_CA_DIR
(default build-automation/e2e-ca) and OSTREVIN_E2E_PORT (default 18443): the
automation build must have been made for that port and authority.

It also times play -> the game page's first contentful paint in the game
window (web processes sandboxed), against the bare engine (bench/floor.c with
FLOOR_URL) opening the same desktop-bridge address in one window without a
sandbox, signed in as the same user, and prints the ratio (target <= 1.15).

Targets: start-up largest process <= 1.10 x floor and first frame <= 1.15 x
floor; hidden launcher web process <= 0.6 x its home-screen figure; screen
back within 100 ms of the game window closing.
"""
import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("OSTREVIN_BUILD_DIR", "build"))
os.environ.setdefault("OSTREVIN_AUTOMATION_BINARY", os.path.join(ROOT, "build-automation", "ostrevin"))
os.environ.setdefault("OSTREVIN_LOCAL_SERVICE", os.path.join(BUILD, "tools", "local-service", "ostrevin-local-service"))
os.environ.setdefault("OSTREVIN_E2E_CA_DIR", os.path.join(ROOT, "build-automation", "e2e-ca"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import startup  # noqa: E402
import journeys  # noqa: E402
import program as e2e  # noqa: E402
from harness.display import Desktop, send_delete_request  # noqa: E402
from harness.wait import Failure, until  # noqa: E402


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def private_kib(pid):
    """The pages only this process maps: what ending it would give back."""
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def memory(pid):
    """(RSS MiB, PSS MiB, private MiB) of one process now."""
    return (startup.status_kib(pid, "VmRSS") / 1024, startup.pss_kib(pid) / 1024, private_kib(pid) / 1024)


def host_pid(driver):
    binary = os.path.realpath(e2e.BINARY)
    for pid in startup.process_tree(driver.process.pid):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == binary:
                return pid
        except OSError:
            pass
    raise Failure("the program is not running under the driver")


def engine_processes(host):
    """The host's web processes (largest resident set first) and its network process."""
    tree = startup.process_tree(host)
    web = sorted((p for p in tree if comm(p).startswith("WebKitWebProces")),
                 key=lambda p: memory(p)[0], reverse=True)
    network = next((p for p in tree if comm(p).startswith("WebKitNetworkPr")), None)
    return web, network


FIRST_PAINT = ("const e = performance.getEntriesByName('first-contentful-paint')[0];"
               "return e ? performance.timeOrigin + e.startTime : null")


def game_floor(floor, machine, nickname, runs):
    """The bare engine, in one window without a sandbox, opening the same
    desktop-bridge address the launcher opens (signed in as the same user):
    the medians of window made -> first contentful paint, in ms."""
    import json
    import ssl
    import subprocess
    import urllib.request
    origin = f"https://localhost:{e2e.PORT}"
    context = ssl.create_default_context(cafile=os.path.join(e2e.CA_DIR, "ca.pem"))
    times = []
    for _ in range(runs):
        request = urllib.request.Request(origin + "/api/auth/login", method="POST",
                                         data=json.dumps({"login": nickname, "password": "correct horse"}).encode(),
                                         headers={"Content-Type": "application/json",
                                                  "Origin": "ostrevin://localhost"})
        with urllib.request.urlopen(request, context=context, timeout=30) as reply:
            token = json.loads(reply.read())["sessionToken"]
        env = dict(machine.env, FLOOR_URL=f"{origin}/api/auth/desktop-bridge?token={token}&next=%2F%3Fdesktop%3D1",
                   FLOOR_CERT=os.path.join(e2e.CA_DIR, "server.pem"))
        process = subprocess.Popen([floor], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            lines = {}
            deadline = time.monotonic() + 60
            while "fcp" not in lines and time.monotonic() < deadline:
                line = process.stdout.readline()
                if not line:
                    break
                word, _, value = line.partition(" ")
                lines[word] = float(value)
            if "fcp" in lines and "open" in lines:
                times.append(lines["fcp"] - lines["open"])
        finally:
            process.terminate()
            process.wait()
    return times


def settle(seconds):
    time.sleep(seconds)


def play_once(machine, wait):
    """One launcher: home screen, play, `wait` seconds, close. Returns a dict of figures."""
    driver = e2e.Driver(machine)
    try:
        nickname = journeys.new_nickname()
        journeys.register(driver, nickname)
        until(lambda: driver.find("#play-btn:not([disabled])"), "the play button")
        settle(5)  # profile, history and badges loaded and drawn
        host = host_pid(driver)
        web, network = engine_processes(host)
        launcher_web = web[0]
        figures = {"home web": memory(launcher_web), "home host": memory(host),
                   "home network": memory(network) if network else (0, 0, 0)}

        handle, game_x = journeys.open_game(driver)
        opened = time.monotonic()
        driver.switch(handle)
        until(lambda: driver.run("return document.readyState === 'complete'"), "the game page")
        painted = until(lambda: driver.run(FIRST_PAINT), "the game page's first contentful paint")
        driver.switch(driver.launcher)
        figures["play to game paint ms"] = painted - driver.run("return window.ovPlayPressed")
        hidden_state = driver.run("return document.visibilityState + ' ' + document.getElementById('app').childElementCount")
        settle(max(0.0, wait - (time.monotonic() - opened)))
        web, network = engine_processes(host)
        game_web = next((p for p in web if p != launcher_web), None)
        figures.update({"playing web": memory(launcher_web), "playing host": memory(host),
                        "playing network": memory(network) if network else (0, 0, 0),
                        "game web": memory(game_web) if game_web else (0, 0, 0), "hidden page": hidden_state})

        driver.run("performance.clearMarks('launcher-shown')")
        closed = time.time()
        send_delete_request(game_x)
        until(lambda: driver.launcher in driver.handles() and len(driver.handles()) == 1, "the game handle to go")
        driver.switch(driver.launcher)
        shown = until(lambda: driver.run(
            "const m = performance.getEntriesByName('launcher-shown').pop();"
            "return m ? performance.timeOrigin + m.startTime : null"), "the launcher's home screen back")
        figures["back ms"] = shown - closed * 1000
        driver.wait_screen("home")
        figures["nickname"] = nickname
        journeys.sign_out(driver)  # the next launcher starts from the sign-in screen
        return figures
    finally:
        driver.quit()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=3, help="launchers that play (each signs up, plays, closes)")
    parser.add_argument("--startup-runs", type=int, default=7, help="0 leaves the start-up part out")
    parser.add_argument("--wait", type=float, default=30.0, help="seconds after the game window opened")
    parser.add_argument("--settle", type=float, default=1.0,
                        help="start-up: seconds after the first frame before memory (4 takes in the sign-in screen)")
    parser.add_argument("--no-glx", action="store_true", help="X servers without GLX (WebKit paints on the CPU)")
    parser.add_argument("--launcher", default=os.path.join(BUILD, "ostrevin"))
    args = parser.parse_args()
    for path, what in ((args.launcher, "launcher (tools/dev/build.sh)"), (e2e.BINARY, "automation build"),
                       (e2e.SERVICE, "local service")):
        if not os.path.exists(path):
            sys.exit(f"no {what} at {path}")

    started = None
    if args.startup_runs > 0:
        print("== Start-up ==")
        started = startup.startup_figures(args.startup_runs, args.launcher, glx=not args.no_glx, settle=args.settle)

    print(f"\n== Playing (automation build, {args.wait:.0f} s after the game window opened) ==")
    xvfb = startup.start_xvfb(glx=not args.no_glx)
    os.environ["DISPLAY"] = xvfb.name
    desktop = machine = service = None
    samples = []
    floor_times = []
    loads = [startup.load_average()]
    try:
        # The end-to-end tests' X desktop at scale 1, with openbox on it.
        desktop = Desktop("x11")
        desktop.start()
        machine = e2e.Program(desktop)
        service = e2e.Service(machine.home)
        for _ in range(args.runs):
            try:
                samples.append(play_once(machine, args.wait))
            except Failure as failure:
                print(f"a run failed: {failure}")
        if samples:
            floor = startup.build_floor(os.path.join(BUILD, "bench"))
            floor_times = game_floor(floor, machine, samples[-1]["nickname"], max(3, args.runs))
    finally:
        if service:
            service.stop()
        if machine:
            machine.close()
        if desktop:
            desktop.close()
        xvfb.close()
    loads.append(startup.load_average())
    if not samples:
        sys.exit("no successful play run")

    def med(key, i):
        return statistics.median(s[key][i] for s in samples)

    print(f"load average {loads[0]} before, {loads[1]} after; {len(samples)} run(s); "
          f"hidden page: {', '.join(s['hidden page'] for s in samples)}")
    print(f"{'process':28} {'RSS':>10} {'PSS':>10} {'private':>10}")
    for key, label in (("home web", "launcher web, home screen"), ("playing web", "launcher web, playing"),
                       ("home host", "host, home screen"), ("playing host", "host, playing"),
                       ("home network", "network, home screen"), ("playing network", "network, playing"),
                       ("game web", "game web, playing")):
        print(f"{label:28} {med(key, 0):6.1f} MiB {med(key, 1):6.1f} MiB {med(key, 2):6.1f} MiB")
    back = statistics.median(s["back ms"] for s in samples)
    print(f"screen back after the game window closed: {back:.0f} ms "
          f"(runs: {', '.join('%.0f' % s['back ms'] for s in samples)})")

    play = statistics.median(s["play to game paint ms"] for s in samples)
    print(f"play pressed -> game page's first contentful paint: {play:.0f} ms "
          f"(runs: {', '.join('%.0f' % s['play to game paint ms'] for s in samples)})")
    if floor_times:
        print(f"bare engine, one window, no sandbox, same address: {statistics.median(floor_times):.0f} ms "
              f"(runs: {', '.join('%.0f' % t for t in floor_times)})")

    print("\n== Ratios ==")
    if floor_times:
        print(f"game first paint / bare engine        {play / statistics.median(floor_times):.3f}  (target <= 1.15)")
    if started:
        (ft, fm, _), (lt, lm, _) = started["floor"], started["launcher"]
        print(f"start-up first frame / floor          {lt / ft:.3f}  (target <= 1.15)")
        print(f"start-up largest process / floor      {lm / fm:.3f}  (target <= 1.10)")
        print(f"hidden launcher web RSS / floor peak  {med('playing web', 0) / fm:.3f}  "
              "(an empty page's web process, for scale)")
    print(f"hidden launcher web / home screen     RSS {med('playing web', 0) / med('home web', 0):.3f}, "
          f"PSS {med('playing web', 1) / med('home web', 1):.3f}, "
          f"private {med('playing web', 2) / med('home web', 2):.3f}  (target <= 0.6)")
    print(f"screen back                           {back:.0f} ms  (target <= 100 ms)")


if __name__ == "__main__":
    main()
