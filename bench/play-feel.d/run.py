#!/usr/bin/env python3
"""Play feel: click-to-photon and frame evenness of the game window, side by side.

Run through bench/play-feel, which builds what it needs first. One private
Xvfb with openbox (as tests/e2e/run.py sets it up), the local service serving
the benchmark page (page.html) at a test-only route, to which "/" leads, so
the real game window loads it through the normal play flow. Peers, interleaved
round by round, the first round of each discarded as warm-up:

  xlib           the probe's own plain Xlib window: the measurement's floor
  bare-like-game bench/floor.c configured like the game window: sandbox, the
                 painting path the program picks on this machine, full screen
  bare-best      bench/floor.c without sandbox, CPU painting, full screen
  bare-best-max  the same maximised, the game window's normal mode's peer
  bare-best-gpu  the same with GL (only with --all-bare)
  game-perf      the game window in performance mode (full screen)
  game-normal    the game window in normal mode (maximised)
  chromium       Debian's chromium, an app window, full screen

Each launch: the page warms up for 1 s, then records its rAF intervals for
10 s while the probe (probe.c: XTest clicks, XDamage on the root window, one
monotonic clock) clicks about every 400 ms and times each press to the
pixel's change of colour. The X server's and the engine's CPU time are taken
over the same 10 s, and for the game window the hidden launcher's too.
Then play -> the game page's first contentful paint is timed against a bare
engine that is already running and opens a second window on command.
"""
import argparse
import json
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import startup  # noqa: E402
import journeys  # noqa: E402
import program as e2e  # noqa: E402
from harness.display import Desktop, send_delete_request  # noqa: E402
from harness.processes import end  # noqa: E402
from harness.wait import Failure, until  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
CENTRE = (960, 540)


def cpu_ms(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total * 1000 / TICKS


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def median(values):
    return statistics.median(values) if values else float("nan")


def p95(values):
    s = sorted(values)
    return s[min(len(s) - 1, int(0.95 * len(s)))] if s else float("nan")


class Bench:
    def __init__(self, args):
        self.args = args
        self.origin = f"https://localhost:{e2e.PORT}"
        self.context = ssl.create_default_context(cafile=os.path.join(e2e.CA_DIR, "ca.pem"))

    def call(self, method, path, body=None, token=None):
        headers = {"Content-Type": "application/json", "Origin": "ostrevin://localhost"}
        request = urllib.request.Request(self.origin + path, method=method, headers=headers,
                                         data=json.dumps(body).encode() if body is not None else None)
        try:
            with urllib.request.urlopen(request, context=self.context, timeout=30) as reply:
                data = reply.read()
                return json.loads(data) if data else None
        except urllib.error.HTTPError as error:
            if error.code == 404:
                return None
            raise

    def state(self):
        return self.call("GET", "/bench/play-feel/state")

    def bridge_url(self):
        token = self.call("POST", "/api/auth/login", {"login": self.nickname, "password": "correct horse"})
        return f"{self.origin}/api/auth/desktop-bridge?token={token['sessionToken']}&next=%2F%3Fdesktop%3D1"

    def measure(self, engine_pids, launcher_pids=(), host_pids=()):
        """Waits for the page to record, probes it and returns the launch's figures."""
        until(lambda: (self.state() or {}).get("state") in ("record", "done"), "the page recording", timeout=60)
        xvfb = [self.xvfb.pid]
        pids = engine_pids()
        before = (cpu_ms(xvfb), cpu_ms(pids), cpu_ms(launcher_pids), cpu_ms(host_pids))
        probe = subprocess.run([self.probe, str(CENTRE[0]), str(CENTRE[1]), str(self.args.seconds)],
                               capture_output=True, text=True, env=self.env, timeout=self.args.seconds + 30)
        pids = engine_pids()
        after = (cpu_ms(xvfb), cpu_ms(pids), cpu_ms(launcher_pids), cpu_ms(host_pids))
        return self.figures(probe.stdout, before, after, wait_page=True)

    def figures(self, probe_out, before, after, wait_page):
        clicks, missed, lines = [], 0, {}
        for line in probe_out.splitlines():
            word, _, value = line.partition(" ")
            if word == "click":
                clicks.append(float(value))
            elif word == "missed":
                missed += 1
            elif value:
                lines[word] = float(value)
        page = {}
        if wait_page:
            page = until(lambda: (lambda s: s if s and s.get("state") == "done" else None)(self.state()),
                         "the page's figures", timeout=30)
        seconds = lines.get("seconds", self.args.seconds)
        frames = page.get("fps", 60) * seconds if page else None
        return {"clicks": clicks, "missed_clicks": missed, "page": page,
                "x_cpu": (after[0] - before[0]) / seconds, "engine_cpu": (after[1] - before[1]) / seconds,
                "launcher_cpu_ms": after[2] - before[2], "host_cpu_ms": after[3] - before[3],
                "damage_per_frame": lines.get("damage_px", 0) / frames if frames else None,
                "damage_px": lines.get("damage_px", 0)}

    # ---- peers

    def xlib(self):
        before = (cpu_ms([self.xvfb.pid]), 0, 0, 0)
        probe = subprocess.run([self.probe, str(CENTRE[0]), str(CENTRE[1]), str(self.args.seconds), "--own-window"],
                               capture_output=True, text=True, env=self.env, timeout=self.args.seconds + 30)
        return self.figures(probe.stdout, before, (cpu_ms([self.xvfb.pid]), 0, 0, 0), wait_page=False)

    def bare(self, sandbox, painting, window="fullscreen"):
        self.call("DELETE", "/bench/play-feel/state")
        env = dict(self.machine.env, FLOOR_URL=self.bridge_url(), FLOOR_CERT=os.path.join(e2e.CA_DIR, "server.pem"),
                   FLOOR_WINDOW=window, FLOOR_PAINTING=painting, FLOOR_SANDBOX="1" if sandbox else "0")
        process = subprocess.Popen([self.floor], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return self.measure(lambda: startup.process_tree(process.pid))
        finally:
            end(process)

    def chromium(self):
        self.call("DELETE", "/bench/play-feel/state")
        profile = tempfile.mkdtemp(prefix="ov-play-feel-chromium-")
        # The page lies on a loopback service with a test authority. Chromium
        # refuses to run as root with its sandbox.
        root = ["--no-sandbox"] if os.geteuid() == 0 else []
        process = subprocess.Popen(
            ["chromium", *root, f"--user-data-dir={profile}", "--no-first-run", "--no-default-browser-check",
             "--ignore-certificate-errors", "--disable-extensions", "--start-fullscreen",
             f"--app={self.origin}/bench/play-feel"],
            env=self.machine.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return self.measure(lambda: startup.process_tree(process.pid))
        finally:
            end(process)
            shutil.rmtree(profile, ignore_errors=True)

    def game(self, performance):
        d = self.driver
        if self.performance != performance:
            journeys.set_performance_mode(d, performance)
            self.performance = performance
        self.call("DELETE", "/bench/play-feel/state")
        # The launcher's own web process: what the hidden launcher does while
        # the game runs. The host draws both windows, so it counts as the
        # game window's engine here, beside the game's web process.
        launcher_web = self.launcher_web
        handle, game_x = journeys.open_game(d)
        try:
            figures = self.measure(lambda: [p for p in startup.process_tree(self.host) if p not in launcher_web],
                                   launcher_web, [self.host])
            d.switch(handle)
            paint = d.run("const e = performance.getEntriesByName('first-contentful-paint')[0];"
                          "return e ? performance.timeOrigin + e.startTime : null")
            d.switch(d.launcher)
            pressed = d.run("return window.ovPlayPressed")
            figures["play_to_paint"] = paint - pressed if paint and pressed else None
            return figures
        finally:
            send_delete_request(game_x)
            until(lambda: len(d.handles()) == 1, "the game window to close")
            d.switch(d.launcher)
            d.wait_screen("home")

    def warm_floor_paint(self):
        """Play -> first paint of a bare engine that is already running."""
        times = []
        env = dict(self.machine.env, FLOOR_COMMANDS="1", FLOOR_CERT=os.path.join(e2e.CA_DIR, "server.pem"),
                   FLOOR_WINDOW="fullscreen", FLOOR_SANDBOX="1", FLOOR_PAINTING=self.painting)
        process = subprocess.Popen([self.floor], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        try:
            time.sleep(3)  # the first window and its web process are up
            for i in range(self.args.runs + 1):
                url = self.bridge_url()
                process.stdin.write(f"open {url}\n")
                process.stdin.flush()
                seen = {}
                while "fcp" not in seen:
                    line = process.stdout.readline()
                    if not line:
                        break
                    word, _, value = line.partition(" ")
                    seen[word] = float(value)
                if i and "fcp" in seen and "open" in seen:
                    times.append(seen["fcp"] - seen["open"])
                process.stdin.write("close\n")
                process.stdin.flush()
                time.sleep(1)
        finally:
            end(process)
        return times

    def run(self):
        args = self.args
        work = tempfile.mkdtemp(prefix="ov-play-feel-")
        page = os.path.join(work, "page.html")
        with open(os.path.join(HERE, "page.html")) as f:
            text = f.read().replace("__VARIANT__", "still" if args.still else "moving")
        with open(page, "w") as f:
            f.write(text)
        self.probe = os.path.join(work, "probe")
        subprocess.check_call(["cc", "-O2", os.path.join(HERE, "probe.c"), "-o", self.probe] + subprocess.check_output(
            ["pkg-config", "--cflags", "--libs", "x11", "xdamage", "xtst"], text=True).split())
        self.floor = startup.build_floor(os.path.join(work, "floor"))
        self.painting = args.painting
        loads = [startup.load_average()]
        self.xvfb, display = startup.start_xvfb(glx=True)
        os.environ["DISPLAY"] = display
        self.desktop = self.machine = service = self.driver = None
        samples = {}
        warm = []
        try:
            self.desktop = Desktop("x11")
            self.desktop.start()
            self.machine = e2e.Program(self.desktop)
            self.env = self.machine.env
            service = e2e.Service(self.machine.home, "--bench-page", page)
            self.driver = e2e.Driver(self.machine)
            self.nickname = journeys.new_nickname()
            journeys.register(self.driver, self.nickname)
            self.performance = None
            self.host = next(p for p in startup.process_tree(self.driver.process.pid)
                             if os.path.realpath(f"/proc/{p}/exe") == os.path.realpath(e2e.BINARY))
            # Before any game: the launcher's is the only web process.
            self.launcher_web = [p for p in startup.process_tree(self.host) if comm(p).startswith("WebKitWebProces")]
            engine_line = self.driver.run("return window.hostEngine")
            if self.painting == "auto":
                self.painting = "gpu" if " · GPU" in engine_line else "cpu"
            peers = {
                "xlib": self.xlib,
                "bare-like-game": lambda: self.bare(True, self.painting),
                "bare-best": lambda: self.bare(False, "cpu"),
                "bare-best-max": lambda: self.bare(False, "cpu", "maximized"),
                "game-perf": lambda: self.game(True),
                "game-normal": lambda: self.game(False),
                "chromium": self.chromium,
            }
            if args.all_bare:
                peers["bare-best-gpu"] = lambda: self.bare(False, "gpu")
            chosen = [p for p in peers if not args.peers or p in args.peers.split(",")]
            print(f"engine line: {engine_line}; bare-like-game paints on the {self.painting.upper()}", flush=True)
            for round_ in range(args.runs + 1):
                for name in chosen:
                    try:
                        figures = peers[name]()
                    except Failure as failure:
                        print(f"{name}: a launch failed: {failure}", flush=True)
                        continue
                    if round_:
                        samples.setdefault(name, []).append(figures)
                    print(f"round {round_}{' (warm-up)' if not round_ else ''} {name}: click median "
                          f"{median(figures['clicks']):.1f} ms, fps {figures['page'].get('fps', float('nan')):.1f}, "
                          f"load {startup.load_average()}", flush=True)
            if not args.peers or "game-perf" in chosen:
                warm = self.warm_floor_paint()
        finally:
            if self.driver:
                self.driver.quit()
            if service:
                service.stop()
            if self.machine:
                self.machine.close()
            if self.desktop:
                self.desktop.close()
            self.xvfb.terminate()
            self.xvfb.wait()
            shutil.rmtree(work, ignore_errors=True)
        loads.append(startup.load_average())
        self.report(samples, warm, loads)

    def report(self, samples, warm, loads):
        print(f"\nload average {loads[0]} before, {loads[1]} after; {self.args.runs} launch(es) per peer after "
              f"one warm-up; page: {'still' if self.args.still else 'moving box'}")
        header = (f"{'peer':15} {'click med':>9} {'click p95':>9} {'missed':>6} {'fps':>5} {'rAF med':>7} "
                  f"{'rAF p95':>7} {'rAF max':>7} {'miss fr':>7} {'X cpu':>6} {'eng cpu':>7} {'dmg px/fr':>10}")
        print(header)
        summary = {}
        for name, runs in samples.items():
            launch_medians = [median(r["clicks"]) for r in runs if r["clicks"]]
            clicks = [c for r in runs for c in r["clicks"]]
            pages = [r["page"] for r in runs if r["page"]]
            s = {
                "click median": median(launch_medians), "click p95": p95(clicks),
                "missed clicks": sum(r["missed_clicks"] for r in runs),
                "fps": median([p["fps"] for p in pages]), "rAF median": median([p["median"] for p in pages]),
                "rAF p95": median([p["p95"] for p in pages]), "rAF max": max([p["max"] for p in pages], default=float("nan")),
                "missed frames": median([p["missed"] for p in pages]),
                "missed percent": median([p["missedPercent"] for p in pages]),
                "x cpu": median([r["x_cpu"] for r in runs]), "engine cpu": median([r["engine_cpu"] for r in runs]),
                "damage": median([r["damage_per_frame"] for r in runs if r["damage_per_frame"] is not None]),
                "launcher cpu ms": median([r["launcher_cpu_ms"] for r in runs]),
                "host cpu ms": median([r["host_cpu_ms"] for r in runs]),
                "play to paint": median([r["play_to_paint"] for r in runs if r.get("play_to_paint")]),
            }
            summary[name] = s
            print(f"{name:15} {s['click median']:9.1f} {s['click p95']:9.1f} {s['missed clicks']:6d} {s['fps']:5.1f} "
                  f"{s['rAF median']:7.1f} {s['rAF p95']:7.1f} {s['rAF max']:7.1f} {s['missed frames']:7.0f} "
                  f"{100 * s['x cpu'] / 1000:5.0f}% {100 * s['engine cpu'] / 1000:6.0f}% {s['damage']:10.0f}")
        print("(click: ms from the XTest press to the changed pixel, median of launch medians and p95 of all "
              "clicks; rAF in ms; CPU as a share of one core; damage: pixels the X server was told changed, per "
              "page frame)")
        games = [summary[n] for n in ("game-perf", "game-normal") if n in summary]
        if not games:
            return
        play = median([g["play to paint"] for g in games if g["play to paint"] == g["play to paint"]])
        print(f"play -> game page's first contentful paint: {play:.0f} ms; bare engine already running, second "
              f"window: {median(warm):.0f} ms (runs: {', '.join('%.0f' % t for t in warm)})")
        print(f"hidden launcher's web process CPU over {self.args.seconds:.0f} s of play: "
              + ", ".join(f"{n} {summary[n]['launcher cpu ms']:.0f} ms (launcher runs: "
                          + ", ".join("%.0f" % r["launcher_cpu_ms"] for r in samples[n]) + ")"
                          for n in ("game-perf", "game-normal") if n in summary)
              + "; the host, which draws the game window, "
              + ", ".join(f"{n} {summary[n]['host cpu ms']:.0f} ms" for n in ("game-perf", "game-normal")
                          if n in summary))
        print("\n(game window figures below are the worse of its two modes)")
        worst = lambda key, pick: pick(g[key] for g in games)  # noqa: E731
        print(f"game window fps: {worst('fps', min):.1f}")
        print(f"game window missed frames percent: {worst('missed percent', max):.1f}")
        # Each mode against the bare engine's best in the same window mode.
        pairs = [(summary[g], summary[b]) for g, b in (("game-perf", "bare-best"), ("game-normal", "bare-best-max"))
                 if g in summary and b in summary]
        if pairs:
            print(f"ratio click-to-photon median game window / bare engine best: "
                  f"{max(g['click median'] / b['click median'] for g, b in pairs):.2f}")
            print(f"ratio frame p95 game window / bare engine best: "
                  f"{max(g['rAF p95'] / b['rAF p95'] for g, b in pairs):.2f}")
        if "chromium" in summary:
            print(f"click-to-photon median game window minus chromium ms: "
                  f"{worst('click median', max) - summary['chromium']['click median']:.1f}")
            print(f"ratio click-to-photon median game window / chromium: "
                  f"{worst('click median', max) / summary['chromium']['click median']:.2f}")
        if warm:
            print(f"ratio play to first paint / warm floor: {play / median(warm):.2f}")
        print(f"hidden launcher cpu ms: {worst('launcher cpu ms', max):.0f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=7, help="launches per peer, after one warm-up launch")
    parser.add_argument("--seconds", type=float, default=10.0, help="clicks and recording per launch")
    parser.add_argument("--still", action="store_true", help="the page's box stands still")
    parser.add_argument("--peers", default="", help="comma-separated subset of the peers")
    parser.add_argument("--painting", default="auto", choices=("auto", "cpu", "gpu"),
                        help="bare-like-game's painting path (auto: what the program's engine line says)")
    parser.add_argument("--all-bare", action="store_true", help="also the bare engine with GL, no sandbox")
    args = parser.parse_args()
    for path, what in ((e2e.BINARY, "automation build"), (e2e.SERVICE, "local service")):
        if not path or not os.path.exists(path):
            sys.exit(f"no {what} at {path!r}")
    Bench(args).run()


if __name__ == "__main__":
    main()
