#!/usr/bin/env python3
"""Runs the Windows build's C++ tests under wine through its own ctest: the
engine-neutral core, the WebView2 backend against the stand-in engine, the
stand-in's own tests and the SDK's real loader in front of it.

    tests/wine/unit.py [ctest arguments…]

In a wine prefix of its own with a virtual display (the web engine's tests
make windows). The WinHTTP client's tests talk to loopback servers: plain
http, https with a throw-away authority (the tests add it to the prefix's
root store) and a port that never answers, on three ports from
OSTREVIN_WINDOWS_TEST_PORT (18461).
"""
import os
import subprocess
import sys

from prefix import ROOT, wine_prefix, windows_path
from harness.wait import Failure, until  # tests/ is on the path once prefix is loaded

BUILD = ROOT / "build-windows"


def main(arguments):
    if not (BUILD / "CTestTestfile.cmake").is_file():
        print(f"wine unit: no Windows build in {BUILD} (tests/wine/build.py makes it)", file=sys.stderr)
        return 1
    port = int(os.environ.get("OSTREVIN_WINDOWS_TEST_PORT", "18461"))
    with wine_prefix("windows-unit") as env:
        work = env["OSTREVIN_WINE_WORK"]
        ca = os.path.join(work, "ca")
        subprocess.run([str(ROOT / "tools" / "dev" / "dev-ca.sh"), ca], check=True, stdout=subprocess.DEVNULL)
        log = open(os.path.join(work, "http-server.log"), "w+")
        server = subprocess.Popen(
            [sys.executable, str(ROOT / "tests" / "update" / "http_test_server.py"),
             str(port), str(port + 1), str(port + 2),
             os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")],
            stdout=log, stderr=subprocess.STDOUT)

        def server_log():
            log.seek(0)
            return log.read()

        try:
            try:
                until(lambda: server.poll() is not None or "ready" in server_log(), "the test servers", timeout=30)
                if server.poll() is not None:
                    raise Failure(f"the test servers ended with status {server.returncode}")
            except Failure as error:
                print(f"wine unit: {error}:\n{server_log()}", file=sys.stderr)
                return 1
            env.update({
                "OSTREVIN_TEST_HTTP_PORT": str(port),
                "OSTREVIN_TEST_HTTPS_PORT": str(port + 1),
                "OSTREVIN_TEST_SILENT_PORT": str(port + 2),
                "OSTREVIN_TEST_CA_PEM": windows_path(os.path.join(ca, "ca.pem")),
            })
            jobs = os.environ.get("OSTREVIN_JOBS", "2")
            return subprocess.run(["ctest", "--test-dir", str(BUILD), "--output-on-failure", f"-j{jobs}",
                                   *arguments], env=env).returncode
        finally:
            server.terminate()
            server.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
