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
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]


def wine_binary():
    for candidate in ("/usr/lib/wine/wine64",):
        if os.access(candidate, os.X_OK):
            return candidate
    return shutil.which("wine64") or shutil.which("wine") or "wine"


def wineserver_binary():
    return shutil.which("wineserver") or "/usr/lib/wine/wineserver64"


@contextlib.contextmanager
def virtual_display(env):
    """Xvfb unless env already names a display. Xvfb picks a free display
    number itself (-displayfd), so suites started side by side never race
    for one."""
    if env.get("DISPLAY"):
        yield
        return
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        # Xvfb writes the number once it accepts connections; an empty read
        # means it ended first.
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number.isdigit():
            raise RuntimeError(f"Xvfb did not start (status {server.wait(timeout=10)})")
        env["DISPLAY"] = f":{number}"
        yield
    finally:
        server.terminate()
        server.wait(timeout=10)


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
    server = wineserver_binary()
    try:
        with virtual_display(env):
            (work / "prefix").mkdir()
            subprocess.run([server, "-p"], env=env, check=True)
            subprocess.run([wine_binary(), "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            try:
                yield env
            finally:
                subprocess.run([server, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def windows_path(path):
    """A path of this machine as wine's Z: drive shows it."""
    return "Z:" + str(path).replace("/", "\\")
