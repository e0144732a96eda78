#!/usr/bin/env python3
"""End-to-end tests of the real program: an automation build driven through
WebKitWebDriver, against the local service over HTTPS on loopback, on the
desktops players run: X (Xvfb with openbox) and Wayland (weston's headless
backend with CPU rendering, the program on GDK's Wayland backend), each at
scale 1 and 2.

    tests/e2e/run.py [PASS ...]     PASS: x11, x11@2, wayland, wayland@2 (default: all)
    tests/e2e/run.py --list         every test and the passes it runs in

Every pass shows a 1920 x 1080 pixel screen: at scale 2 that is a 960 x 540
logical display (GDK_SCALE=2 on X; weston --width=960 --height=540 --scale=2).
Each test names the passes it runs in; the X pass at scale 1 runs them all.
The tests are in test_*.py by subject; a test's parameters name what it is
given: `program` (the program's machine, program.py), `service` (the local
service) and `desktop` (the pass's desktop, harness/display.py).

Needs (the e2e.* tests of tests/suites.cmake give them; each but DISPLAY
defaults to where the presets put it, after tests/e2e/prepare.py and the
development build: build-automation/ostrevin, build/local-service/, and
build-automation/e2e-ca and e2e-key/):
  OSTREVIN_AUTOMATION_BINARY  the automation build, made with
                              OSTREVIN_SERVICE_ORIGIN=https://localhost:$OSTREVIN_E2E_PORT
                              and OSTREVIN_EXTRA_CA_FILE=$OSTREVIN_E2E_CA_DIR/ca.pem
  OSTREVIN_LOCAL_SERVICE      the local service binary
  OSTREVIN_E2E_CA_DIR         folder made by tools/dev/dev-ca.sh (server.pem, server.key)
  OSTREVIN_E2E_PORT           the service port the build was made for
  OSTREVIN_E2E_KEY            minisign secret key (no password) whose public key
                              the build carries
  DISPLAY                     for the X passes: an X server (Xvfb) without a
                              window manager; the tests start openbox on it when
                              it is installed, so full screen and maximised
                              windows are the window manager's doing, as on a
                              desktop. The Wayland passes start their own weston.
                              (tests/harness/run_in_session.py --display gives one.)
Optional: OSTREVIN_E2E_SHOTS=DIR keeps screenshots there (on Wayland also the
compositor's capture of the whole screen); OSTREVIN_E2E_ONLY=word[,word...] runs
the tests whose name contains one of them; OSTREVIN_E2E_DOWNLOAD_CAP_MIB (default 64) is the
update download cap the build was made with (OSTREVIN_UPDATE_DOWNLOAD_LIMIT_MIB).

Every test starts from nothing: a fresh data folder, a fresh D-Bus session
with its own unlocked keyring and a fresh service database. Prints one line per
test ("ok - ..." or "not ok - ...") and exits non-zero when any failed.
"""
import os
import shutil
import sys
import time
import traceback

import program as fixture  # puts tests/ on the path for the harness
from harness.display import Desktop
from harness.registry import call_with_fixtures
from harness.report import Report
from harness.wait import Failure

# Each subject's tests, registered in the order the passes run them.
import test_launcher  # noqa: E402,F401
import test_sign_in  # noqa: E402,F401
import test_game_window  # noqa: E402,F401
import test_hostile_pages  # noqa: E402,F401
import test_updates  # noqa: E402,F401
import test_sandbox  # noqa: E402,F401

ONLY = os.environ.get("OSTREVIN_E2E_ONLY", "")


def run_test(fn, desktop, report):
    started = time.monotonic()
    name = f"{fn.__name__} [{desktop.name}]"
    program = service = None
    try:
        program = fixture.Program(desktop)
        service = fixture.Service(program.home)
        call_with_fixtures(fn, {"program": program, "service": service, "desktop": desktop})
        report.ok(name, time.monotonic() - started)
    except Exception as error:  # one test's failure must not stop the others
        report.not_ok(name, error, time.monotonic() - started)
        traceback.print_exc()
        if program:
            for log_name, tail in program.logs():
                print(f"--- {log_name}\n{tail}", flush=True)
    finally:
        # Any program or driver left over from a failed test.
        if service:
            service.stop()
        if program:
            program.close()


def missing_needs(passes):
    missing = [f"{n} ({v})" for n, v in (("OSTREVIN_AUTOMATION_BINARY", fixture.BINARY),
                                          ("OSTREVIN_LOCAL_SERVICE", fixture.SERVICE),
                                          ("OSTREVIN_E2E_CA_DIR", fixture.CA_DIR), ("OSTREVIN_E2E_KEY", fixture.KEY))
               if not os.path.exists(v)]
    if any(not p.startswith("wayland") for p in passes) and not os.environ.get("DISPLAY"):
        missing.append("DISPLAY")
    if any(p.startswith("wayland") for p in passes) and not shutil.which("weston"):
        missing.append("weston (tools/dev/install-deps.sh installs it)")
    return missing


def main(argv):
    if argv == ["--list"]:
        print("\n".join(fixture.registry.listing()))
        return 0
    passes = argv or list(fixture.PASSES)
    unknown = [p for p in passes if p not in fixture.PASSES]
    if unknown:
        print(f"e2e: unknown pass {', '.join(unknown)} (known: {', '.join(fixture.PASSES)}, or --list)",
              file=sys.stderr)
        return 2
    missing = missing_needs(passes)
    if missing:
        print("e2e: missing " + ", ".join(missing), file=sys.stderr)
        return 2
    report = Report()
    for name in passes:
        desktop = Desktop(name, shots=fixture.SHOTS)
        try:
            desktop.start()
            print(f"e2e: {name}: {desktop.describe()}", flush=True)
            for fn in fixture.registry.selected(name, ONLY):
                run_test(fn, desktop, report)
        except Failure as error:
            report.not_ok(f"the {name} desktop", error)
        finally:
            desktop.close()
    return report.summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
