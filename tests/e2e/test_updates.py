"""Self-update as the AppImage build does it: a signed update handed to the
installer, a tampered one refused, one that does not start rolled back, an
endless download stopped at the cap, play held during a download, and an end
of the program in the middle of a transfer."""
import base64
import contextlib
import json
import os
import subprocess
import time

from harness import processes
from harness.display import send_delete_request
from harness.wait import Failure, until
from journeys import new_nickname, program_windows, register, screenshot
from program import BINARY, CAP_MIB, KEY, PORT, SERVICE_ORIGIN, read, test, write_script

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


def publish_update(program, tamper, fail_start=False, endless=False):
    """Puts a newer version, signed with the test key, in a folder for the service.
    fail_start: the new version ends at once without saying it is up.
    endless: the manifest names a download whose body never ends.
    Returns the folder and the wrapper that starts the program "from" an AppImage."""
    updates = program.path("updates")
    os.makedirs(updates, exist_ok=True)
    source = program.path("stand-in.c")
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
            "url": f"{SERVICE_ORIGIN}/desktop/{ENDLESS if endless else f'Ostrevin-{NEWER}.AppImage'}",
            "signature": signature}},
    }
    with open(os.path.join(updates, "latest.json"), "w") as f:
        json.dump(manifest, f)
    # The program "started from" this file; the update replaces it.
    with open(program.path("Ostrevin.AppImage"), "wb") as f:
        f.write(b"the old version")
    wrapper = write_script(program.path("program.sh"), WRAPPER)
    program.env.update({"OV_E2E_PROGRAM": BINARY, "OV_E2E_HANDOFF_LOG": program.path("handoff-args")})
    return updates, wrapper


def start_updating(program, wrapper):
    """The program through `wrapper`, or None: start-up checks and installs by
    itself, so the program may be gone before the driver hands over the session."""
    try:
        return program.start(binary=wrapper)
    except (Failure, KeyError, TypeError):
        return None


def update_start(program, service, tamper, fail_start=False, endless=False):
    updates, wrapper = publish_update(program, tamper, fail_start, endless)
    service.restart("--updates", updates, *(["--endless-download", ENDLESS] if endless else []))
    return start_updating(program, wrapper)


def ended_with_status(program, what="the program to end"):
    """The program's exit status, once the wrapper has written it."""
    status_file = program.path("program-status")
    return until(lambda: os.path.exists(status_file) and read(status_file).strip(), what)


@contextlib.contextmanager
def failed_update(program, service, shot, **options):
    """Starts the program on an update that must fail; yields the failure
    banner's text once it shows (kept as screenshot `shot`), and afterwards
    checks that the program still answers."""
    driver = update_start(program, service, **options)
    if driver is None:
        raise Failure("the program did not start")
    message = until(lambda: driver.run("const b = document.querySelector('.update-banner.err');"
                                       "return b ? b.textContent : ''"), "the failure banner")
    screenshot(driver, shot)
    yield message
    driver.run("return 1")


@test
def signed_update_is_handed_to_the_installer_and_the_program_ends(program, service):
    update_start(program, service, tamper=False)
    status = ended_with_status(program)
    if status != "0":
        raise Failure(f"the program ended with status {status}")
    log = program.path("handoff-args")
    until(lambda: os.path.exists(log), "the handed-over installer to run")
    started = read(log).splitlines()
    expected = [program.path("Ostrevin.AppImage")] + read(program.path("program-args")).splitlines()
    if started != expected:
        raise Failure(f"the installer was started as {started}, expected {expected}")


@test
def tampered_update_is_refused_and_the_banner_says_so(program, service):
    with failed_update(program, service, "launcher-update-refused", tamper=True) as message:
        if read(program.path("Ostrevin.AppImage")) != "the old version":
            raise Failure("the tampered update replaced the program")
        if os.path.exists(program.path("handoff-args")):
            raise Failure("the tampered update was started")
        if "Falha ao atualizar" not in message:
            raise Failure(f"the banner does not report the failure: {message!r}")


@test
def open_waits_for_an_update_being_downloaded_and_says_why(program, service):
    """Installing ends the program: a game started meanwhile would be killed."""
    updates, wrapper = publish_update(program, tamper=False)
    manifest = os.path.join(updates, "latest.json")
    os.rename(manifest, manifest + ".later")
    release = program.path("release-downloads")
    service.restart("--updates", updates, "--hold-downloads", release)
    driver = program.start(binary=wrapper)
    register(driver, new_nickname())
    os.rename(manifest + ".later", manifest)
    driver.click('[data-go="settings"]')
    driver.click("#check-update")
    until(lambda: driver.run("const b = document.querySelector('.update-banner.is-progress');"
                             "return b ? b.textContent : ''").startswith("Baixando atualização"),
          "the download in progress")
    # The side menu's button is never disabled: it leads home, to the reason.
    driver.click("#play-btn")
    driver.wait_screen("home")
    reason = driver.run("return document.querySelector('.launcher-card .asplit-msg').textContent")
    if reason != "Atualização em andamento: o jogo abre depois que o Ostrevin reiniciar.":
        raise Failure(f"no reason under the greeting: {reason!r}")
    if not driver.run("return document.getElementById('play-btn').disabled"):
        raise Failure("the home screen's Open button is enabled during the download")
    screenshot(driver, "launcher-open-held-during-download")
    if len(driver.handles()) != 1:
        raise Failure("a game window was opened during the download")
    with open(release, "w"):
        pass
    status = ended_with_status(program, "the update to end the program")
    if status != "0":
        raise Failure(f"the program ended with status {status}")
    until(lambda: os.path.exists(program.path("handoff-args")), "the handed-over installer to run")


@test
def update_that_does_not_start_is_rolled_back_and_the_banner_says_why(program, service):
    with failed_update(program, service, "launcher-update-rolled-back", tamper=False, fail_start=True) as message:
        if not os.path.exists(program.path("handoff-args")):
            raise Failure("the new version was never started")
        if read(program.path("Ostrevin.AppImage")) != "the old version":
            raise Failure("the version that did not start was left in place")
        if os.path.exists(program.path("program-status")):
            raise Failure("the program ended although the new version did not start")
        if "did not start" not in message or "put back" not in message:
            raise Failure(f"the banner does not say why: {message!r}")


@test
def endless_update_download_stops_at_the_cap(program, service):
    with failed_update(program, service, "launcher-update-too-large", tamper=False, endless=True) as message:
        if "larger than this program accepts" not in message:
            raise Failure(f"the banner does not report the cap: {message!r}")
        status = processes.status(program.pid())
        peak, now = (int(status[field].split()[0]) for field in ("VmHWM", "VmRSS"))
        # What the download took at its peak, beyond what the program holds without it.
        if peak - now > (CAP_MIB + 64) * 1024:
            raise Failure(f"the program's resident memory peaked {(peak - now) // 1024} MiB above its "
                          f"steady size, more than the cap of {CAP_MIB} MiB + 64 MiB")
        if os.path.exists(program.path("handoff-args")):
            raise Failure("something was installed")


@test
def ending_the_program_mid_transfer_leaves_cleanly(program, service):
    # Every answer of the service comes late: the update check at start-up is
    # still waiting in a worker when the user closes the launcher.
    updates, wrapper = publish_update(program, tamper=False)
    service.restart("--updates", updates, "--delay-ms", "8000")
    start_updating(program, wrapper)

    def waiting_on_the_service():
        out = subprocess.run(["ss", "-tnpH", "state", "established", f"( dport = :{PORT} )"],
                             capture_output=True, text=True).stdout
        return '"ostrevin"' in out

    windows = until(program_windows, "the launcher window")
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
    status = ended_with_status(program)
    errors = read(program.path("program-stderr"))
    if status != "0":
        raise Failure(f"the program ended with status {status}: {errors[-2000:]}")
    for sign in ("Sanitizer", "core dumped", "Segmentation fault", "terminate called", "Aborted"):
        if sign in errors:
            raise Failure(f"the program's end reported {sign!r}: {errors[-2000:]}")
    if os.path.exists(program.path("handoff-args")):
        raise Failure("an installer was started after the program was told to end")
