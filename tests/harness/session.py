"""A private D-Bus session bus with an unlocked gnome-keyring on it, so that
programs under test store secrets the way they do on a desktop, without a
prompt and without touching the user's own keyring.

The command-line entry runs one command inside such a session:

    python3 tests/harness/run_in_session.py [--display] -- COMMAND ARGS...

It starts a private session bus and keyring (unless OSTREVIN_KEEP_DBUS is set,
when the caller's bus is kept), with --display also a virtual X display when
DISPLAY is unset, sets NO_AT_BRIDGE=1, runs the command, stops everything it
started and exits with the command's status.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from .processes import end
from .wait import until

KEYRING_PASSWORD = b"ostrevin-test"


def gdbus_call(env, destination, path, method, *args):
    return subprocess.run(["gdbus", "call", "--session", "--dest", destination, "--object-path", path,
                           "--method", method, *args], capture_output=True, text=True, env=env, timeout=30).stdout


class Session:
    """dbus-daemon and gnome-keyring-daemon for the environment `env`, which
    it completes with DBUS_SESSION_BUS_ADDRESS. The keyring keeps its files
    under env's XDG_DATA_HOME, which must be a folder of the caller's own:
    the user's keyring would not open with this password."""

    def __init__(self, env):
        self.env = env
        self.processes = []
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True)
        self.processes.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        # gnome-keyring makes its default "login" collection only when handed a
        # non-empty password, and unlocks it with that password; with an empty
        # one there is no default collection and every store waits for a
        # prompt that never comes.
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=self.env)
        keyring.stdin.write(KEYRING_PASSWORD)
        keyring.stdin.close()
        self.processes.append(keyring)
        # Asking the secret service before the daemon owns its name would
        # start a second, locked one through D-Bus activation.
        until(lambda: "true" in gdbus_call(self.env, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"),
              "the keyring on the bus")
        until(lambda: "collection/login" in gdbus_call(self.env, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                       "org.freedesktop.Secret.Service.ReadAlias", "default"),
              "the keyring's default collection")

    def close(self):
        for process in reversed(self.processes):
            end(process)
        self.processes = []


def private_folder(prefix, cleanup):
    folder = tempfile.mkdtemp(prefix=prefix)
    os.chmod(folder, 0o700)
    cleanup.append(lambda: shutil.rmtree(folder, ignore_errors=True))
    return folder


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="run_in_session.py", description="Runs a command in a private D-Bus session with an unlocked keyring.")
    parser.add_argument("--display", action="store_true", help="start a virtual X display when DISPLAY is unset")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- COMMAND ARGS...")
    options = parser.parse_args(argv)
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command given")

    # A termination ends the command and then unwinds through the cleanup below.
    def terminated(number, frame):
        raise SystemExit(128 + number)
    signal.signal(signal.SIGTERM, terminated)

    env = dict(os.environ, NO_AT_BRIDGE="1")  # nothing reads the accessibility bus, and it outlives the tests
    cleanup = []
    child = None
    try:
        if options.display and not env.get("DISPLAY"):
            from .display import VirtualDisplay
            display = VirtualDisplay()
            cleanup.append(display.close)
            env["DISPLAY"] = display.name
        if not env.get("OSTREVIN_KEEP_DBUS"):
            env["XDG_DATA_HOME"] = private_folder("ov-session-data-", cleanup)
            if not env.get("XDG_RUNTIME_DIR"):
                env["XDG_RUNTIME_DIR"] = private_folder("ov-session-run-", cleanup)
            session = Session(env)
            cleanup.append(session.close)
        child = subprocess.Popen(command, env=env)
        status = child.wait()
        return 128 - status if status < 0 else status
    except KeyboardInterrupt:
        return 130
    finally:
        if child:
            end(child)
        for step in reversed(cleanup):
            step()


if __name__ == "__main__":
    sys.exit(main())
