#!/usr/bin/env python3
"""Builds what the end-to-end tests run: the automation build of the program
(CMake preset "automation", in build-automation/) with a throw-away
certificate authority for the local service and a throw-away update key.

    tests/e2e/prepare.py

Packaged builds refuse the development update key, so the test updates are
signed with a key of their own, kept beside the authority in the build
folder and made once; the build carries its public half. Both survive a
rebuild, so an incremental run builds nothing new.
"""
import base64
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build-automation"
CA_DIR = BUILD / "e2e-ca"
KEY = BUILD / "e2e-key" / "updater.key"


def run(*command, **kwargs):
    subprocess.run(command, check=True, cwd=ROOT, **kwargs)


def main():
    run(str(ROOT / "tools" / "dev" / "dev-ca.sh"), str(CA_DIR), stdout=subprocess.DEVNULL)
    public = KEY.with_suffix(".pub")
    if not KEY.is_file() or KEY.stat().st_size == 0 or not public.is_file():
        KEY.parent.mkdir(parents=True, exist_ok=True)
        for stale in (KEY, public):
            stale.unlink(missing_ok=True)
        run("minisign", "-G", "-W", "-p", str(public), "-s", str(KEY), stdout=subprocess.DEVNULL)
    pubkey = base64.b64encode(public.read_bytes()).decode()
    run("cmake", "--preset", "automation", f"-DOSTREVIN_UPDATER_PUBKEY={pubkey}", stdout=subprocess.DEVNULL)
    # A fixture's build runs alone, so it takes every core this process may use.
    jobs = os.environ.get("OSTREVIN_JOBS") or str(len(os.sched_getaffinity(0)))
    run("cmake", "--build", "--preset", "automation", "--parallel", jobs)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except subprocess.CalledProcessError as error:
        print(f"e2e prepare: {' '.join(map(str, error.cmd))} failed with status {error.returncode}",
              file=sys.stderr)
        sys.exit(1)
