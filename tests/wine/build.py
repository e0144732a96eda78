#!/usr/bin/env python3
"""Builds the Windows program, its engine set-up, the core's tests and the
tests' helper programs (CMake preset "windows", in build-windows/), then both
installers of the real program into build-windows/installers/ (only when
something they are made of changed).

    tests/wine/build.py

The libraries come from tools/dev/windows-deps.sh's cache, built first when
missing. The build runs Windows programs of its own (the built-in files are
packed by one), so it runs in a wine prefix of its own.
"""
import os
import subprocess
import sys

from prefix import ROOT, wine_prefix


BUILD = ROOT / "build-windows"


def installers_up_to_date():
    """Both installers are there and newer than everything they are made of:
    the build's files they carry, their sources and scripts, the icon's
    artwork. Then a run with nothing changed packs nothing again."""
    installers = list((BUILD / "installers").glob("Ostrevin-*"))
    if len(installers) != 2:
        return False
    inputs = [BUILD / name for name in ("ostrevin.exe", "ostrevin-engine-setup.exe", "WebView2Loader.dll",
                                        "WebView2Loader-LICENSE.txt", "CMakeCache.txt")]
    for folder in (ROOT / "packaging" / "windows", ROOT / "tools" / "release"):
        inputs += [path for path in folder.rglob("*") if path.is_file()]
    inputs.append(ROOT / "ui" / "assets" / "brand" / "src" / "app-tile.svg")
    if not all(path.is_file() for path in inputs):
        return False
    oldest = min(path.stat().st_mtime for path in installers)
    return all(path.stat().st_mtime < oldest for path in inputs)


def main():
    subprocess.run([str(ROOT / "tools" / "dev" / "windows-deps.sh")], check=True, stdout=subprocess.DEVNULL)
    with wine_prefix("windows-build") as env:
        subprocess.run(["cmake", "--preset", "windows"], cwd=ROOT, env=env, check=True, stdout=subprocess.DEVNULL)
        # A fixture's build runs alone, so it takes every core this process may use.
        jobs = os.environ.get("OSTREVIN_JOBS") or str(len(os.sched_getaffinity(0)))
        env["OSTREVIN_JOBS"] = jobs
        subprocess.run(["cmake", "--build", "--preset", "windows", "--parallel", jobs], cwd=ROOT, env=env, check=True)
        if installers_up_to_date():
            print("wine build: the installers are up to date")
        else:
            subprocess.run([str(ROOT / "tools" / "release" / "build-installers.sh"), "--build-dir", str(BUILD)],
                           cwd=ROOT, env=env, check=True, stdout=subprocess.DEVNULL)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except subprocess.CalledProcessError as error:
        print(f"wine build: {' '.join(map(str, error.cmd))} failed with status {error.returncode}", file=sys.stderr)
        sys.exit(1)
