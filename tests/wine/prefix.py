"""A wine prefix of its own for the Windows build and its tests: a temporary
folder removed afterwards, a virtual display when none is given, and a
persistent wine server with one finished start before anything else runs.

Without that start, the services wine launches with its first program
inherit the caller's output pipe, and whoever reads that pipe (ctest, a
build) waits for them for ever. No desktop integration: the prefix is
thrown away, nothing may reach the user's menus, file associations or home.
"""
import contextlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]

sys.path.insert(0, str(ROOT / "tests"))
from harness.display import VirtualDisplay  # noqa: E402


def wine_binary():
    for candidate in ("/usr/lib/wine/wine64",):
        if os.access(candidate, os.X_OK):
            return candidate
    return shutil.which("wine64") or shutil.which("wine") or "wine"


def wineserver_binary():
    return shutil.which("wineserver") or "/usr/lib/wine/wineserver64"


@contextlib.contextmanager
def virtual_display(env):
    """A virtual display (harness.display) unless env already names one."""
    if env.get("DISPLAY"):
        yield
        return
    display = VirtualDisplay(size=(1280, 800))
    try:
        env["DISPLAY"] = display.name
        yield
    finally:
        display.close()


def start_prefix(env):
    """Makes env's WINEPREFIX and starts its wine server, persistent, with
    one finished start (see above)."""
    pathlib.Path(env["WINEPREFIX"]).mkdir()
    subprocess.run([wineserver_binary(), "-p"], env=env, check=True)
    subprocess.run([wine_binary(), "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def stop_prefix(env):
    """Ends env's wine server and every program of its prefix."""
    subprocess.run([wineserver_binary(), "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def wine_prefix(name):
    """Yields the environment to run wine programs in: WINEPREFIX (a fresh
    folder, with the prefix itself and room for the caller's files beside
    it in env["OSTREVIN_WINE_WORK"]) and DISPLAY."""
    work = pathlib.Path(tempfile.mkdtemp(prefix=f"ostrevin-{name}-"))
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": str(work / "prefix"),
        "WINEARCH": "win64",
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "winemenubuilder.exe=d;mscoree=d;mshtml=d",
        "XDG_DATA_HOME": str(work / "xdg" / "data"),
        "XDG_CONFIG_HOME": str(work / "xdg" / "config"),
        "OSTREVIN_WINE_WORK": str(work),
    })
    try:
        with virtual_display(env):
            start_prefix(env)
            try:
                yield env
            finally:
                stop_prefix(env)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def windows_path(path):
    """A path of this machine as wine's Z: drive shows it."""
    return "Z:" + str(path).replace("/", "\\")
