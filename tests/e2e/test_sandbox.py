"""The web engine's confinement: every web process in its sandbox, the
program's answer where the sandbox cannot start (the game window kept to the
service), and the remote-inspector variables that must open no port."""
import os
import re
import shutil
import subprocess
import time

from harness import processes
from harness.processes import end, free_port, listening_ports
from harness.report import note
from harness.wait import Failure, until
from journeys import close_game, open_game_page, play_round, screenshot
from program import BINARY, RELEASE_LIKE, SERVICE_ORIGIN, read, test, write_script
from sites import auth_site, probe_site


def web_processes(root):
    """(pid, seccomp mode, mount namespace) of every web process under `root`."""
    found = []
    for pid in processes.descendants(root):
        try:
            status = processes.status(pid)
            if status.get("Name") != "WebKitWebProces":  # the kernel keeps 15 characters
                continue
            found.append((pid, status.get("Seccomp"), os.readlink(f"/proc/{pid}/ns/mnt")))
        except OSError:
            continue
    return found


def engine_line(driver, shot=None):
    """The settings screen's line about the web engine."""
    driver.click('[data-go="settings"]')
    until(lambda: driver.find("#perf-toggle"), "the settings screen")
    line = driver.run("const r = Array.from(document.querySelectorAll('.stat-row'))"
                      ".find((e) => e.firstChild.textContent === 'Engine'); return r ? r.lastChild.textContent : null")
    if shot:
        screenshot(driver, shot)
    driver.click('[data-go="home"]')
    return line


@test(passes=("wayland",))
def every_web_process_runs_in_the_engine_sandbox(program):
    driver = program.start()
    handle, game_x = open_game_page(driver)
    pid = program.pid()
    own_namespace = os.readlink(f"/proc/{pid}/ns/mnt")
    seen = until(lambda: web_processes(pid), "the launcher's and the game's web processes", timeout=20,
                 check=lambda found: len(found) >= 2)
    for web_pid, seccomp, namespace in seen:
        if seccomp != "2":
            raise Failure(f"web process {web_pid} runs without a seccomp filter (Seccomp: {seccomp})")
        if namespace == own_namespace:
            raise Failure(f"web process {web_pid} shares the program's mount namespace {namespace}")
    # Sandboxed, the game still loads and plays.
    score, hits = play_round(driver, handle)
    if hits == 0:
        raise Failure("no target was hit in the sandboxed game page")
    close_game(driver, game_x, handle)
    line = engine_line(driver, "launcher-settings-sandboxed")
    # It also says which path web pages paint on, and why.
    if not re.fullmatch(r"WebKitGTK 2\.\d+\.\d+ · (GPU|CPU) \(.+\) · sandbox on", line or ""):
        raise Failure(f"the settings screen's engine line says {line!r}")
    driver.quit()


def start_painting(program, binary, log_name):
    """Starts `binary` with the program's environment and waits for its first frame."""
    started = program.run(binary, log_name, stdout=subprocess.PIPE)
    line = until(lambda: started.stdout.readline() or started.poll() is not None, "the program's first frame")
    if started.poll() is not None or not line.startswith(b"first-frame"):
        raise Failure(f"{binary} did not paint (status {started.poll()})")
    return started


@test
def inspector_variables_open_no_port(program):
    """Neither a release build nor an automation build listens on the ports
    the engine's remote-inspector variables name."""
    if not os.access(RELEASE_LIKE, os.X_OK):
        raise Failure(f"no program without automation at {RELEASE_LIKE}")
    http_port, server_port = free_port(), free_port()
    program.env.update({"OSTREVIN_BENCH_FIRST_FRAME": "1",
                        "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{http_port}",
                        "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{server_port}"})
    # The control: the automation build keeps the variable WebDriver needs,
    # so its inspector server comes up. How long that takes after the first
    # frame is how long a listener could hide from the check below.
    started = start_painting(program, BINARY, "automation-program.log")
    try:
        painted = time.monotonic()
        until(lambda: server_port in listening_ports(), "the automation build's inspector server (the control)")
        came_up = time.monotonic() - painted
        if http_port in listening_ports():
            raise Failure("the automation build listens on the HTTP inspector port")
    finally:
        end(started)
    until(lambda: server_port not in listening_ports(), "the inspector port to close")

    started = start_painting(program, RELEASE_LIKE, "release-program.log")
    try:
        # A listener is absent, not awaited: give it the control's time, thrice.
        time.sleep(max(2.0, 3 * came_up))
        if {http_port, server_port} & listening_ports():
            raise Failure("the release build listens on an inspector port: "
                          f"{sorted({http_port, server_port} & listening_ports())}")
    finally:
        end(started)


# Starts the program with bubblewrap out of its sight (a mount namespace of its
# own, /dev/null over the program), as on a system without it.
NO_BUBBLEWRAP = """#!/bin/sh
exec unshare -m sh -c 'mount --bind /dev/null /usr/bin/bwrap && exec "$0" "$@" 2> "$OV_E2E_HOME/program-stderr"' \
  "$OV_E2E_PROGRAM" "$@"
"""


def without_bubblewrap(program):
    """The program started where bubblewrap cannot be found, or None (with a
    note) where this machine cannot hide it: that takes root and unshare."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        note("skipped: needs root and unshare (a mount namespace hides bubblewrap from the program)")
        return None
    wrapper = write_script(program.path("no-bubblewrap.sh"), NO_BUBBLEWRAP)
    program.env["OV_E2E_PROGRAM"] = BINARY
    return program.start(binary=wrapper)


@test
def without_the_sandbox_the_program_says_so_and_keeps_the_game_on_the_service(program):
    driver = without_bubblewrap(program)
    if not driver:
        return
    with auth_site() as site:
        warning = "web pages run without the web engine's sandbox: bubblewrap is not installed"
        stderr_file = program.path("program-stderr")
        until(lambda: read(stderr_file), "the start-up warning", timeout=10, check=lambda errors: warning in errors)
        handle, game_x = open_game_page(driver)
        # Another site, even one the engine would trust, is not shown there.
        driver.run("location.href = arguments[0]", site.origin + "/elsewhere")
        # A refused load leaves nothing to wait for: give it the time a load takes.
        time.sleep(3)
        shown = driver.run("return location.href")
        if not shown.startswith(f"{SERVICE_ORIGIN}/"):
            raise Failure(f"the unsandboxed game window left the service for {shown}")
        close_game(driver, game_x, handle)
        line = engine_line(driver, "launcher-settings-without-sandbox")
        if not line or "sandbox off (bubblewrap is not installed" not in line:
            raise Failure(f"the settings screen's engine line says {line!r}")
        driver.quit()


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


def probe_second_origin(driver, expected):
    """Loads one of each kind from a second loopback origin into the game page;
    every one must end as `expected`, while the service's own still load."""
    with probe_site() as site:
        open_game_page(driver)
        service = SERVICE_ORIGIN
        socket_origin = site.origin.replace("https://", "wss://")
        probes = [("image", site.origin + "/pixel.png", expected), ("script", site.origin + "/probe.js", expected),
                  ("fetch", site.origin + "/data", expected), ("socket", socket_origin + "/socket", expected),
                  ("image", service + "/assets/ranks/3.png", "loaded"), ("fetch", service + "/api/game/me", "loaded")]
        outcomes = [(kind, url, driver.run_async(GAME_PROBE, kind, url)) for kind, url, _ in probes]
        wrong = [f"{kind} {url}: {got} (expected {want})"
                 for (kind, url, got), (_, _, want) in zip(outcomes, probes) if got != want]
        if wrong:
            raise Failure("in the game window: " + "; ".join(wrong))


@test
def without_the_sandbox_the_game_window_loads_nothing_from_elsewhere(program):
    driver = without_bubblewrap(program)
    if not driver:
        return
    stderr_file = program.path("program-stderr")
    until(lambda: "without the web engine's sandbox" in read(stderr_file), "the start-up warning", timeout=10)
    probe_second_origin(driver, "failed")
    warning = "the game window loads nothing but the service's own origin"
    if warning not in read(stderr_file):
        raise Failure(f"the warning does not say what holds: {read(stderr_file)[-1000:]!r}")
    driver.quit()


@test
def with_the_sandbox_the_game_window_loads_from_elsewhere_as_before(program):
    driver = program.start()
    probe_second_origin(driver, "loaded")
    driver.quit()
