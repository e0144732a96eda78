#!/usr/bin/env python3
"""Builds the Windows program, its engine set-up, the core's tests and the
tests' helper programs (CMake preset "windows", in build-windows/), then both
installers of the real program into build-windows/installers/.

    tests/wine/build.py

The libraries come from tools/dev/windows-deps.sh's cache, built first when
missing. The build runs Windows programs of its own (the built-in files are
packed by one), so it runs in a wine prefix of its own.
"""
import subprocess
import sys

from prefix import ROOT, wine_prefix


def main():
    subprocess.run([str(ROOT / "tools" / "dev" / "windows-deps.sh")], check=True, stdout=subprocess.DEVNULL)
    with wine_prefix("windows-build") as env:
        subprocess.run(["cmake", "--preset", "windows"], cwd=ROOT, env=env, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "windows"], cwd=ROOT, env=env, check=True)
        subprocess.run([str(ROOT / "tools" / "release" / "build-installers.sh"), "--build-dir", "build-windows"],
                       cwd=ROOT, env=env, check=True, stdout=subprocess.DEVNULL)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except subprocess.CalledProcessError as error:
        print(f"wine build: {' '.join(map(str, error.cmd))} failed with status {error.returncode}", file=sys.stderr)
        sys.exit(1)
