"""The program under test and what it talks to: the automation build started
through WebKitWebDriver on a user's machine of its own (fresh data folders, a
private session bus with an unlocked keyring), and the local service on the
loopback port the build trusts, with a database of its own.

Configuration comes from the environment (tools/run-tests.sh sets it; see
run.py)."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import processes  # noqa: E402
from harness.processes import end, port_open  # noqa: E402
from harness.registry import Registry  # noqa: E402
from harness.session import Session  # noqa: E402
from harness.wait import WAIT, Failure, until  # noqa: E402
from harness.webdriver import WebDriver  # noqa: E402

# What the tests drive: the variables when set, else where the presets put
# it (tests/e2e/prepare.py makes the automation build, its authority and its
# update key; the development build has the local service).
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AUTOMATION_DIR = os.path.join(ROOT, "build-automation")
BINARY = os.environ.get("OSTREVIN_AUTOMATION_BINARY") or os.path.join(AUTOMATION_DIR, "ostrevin")
SERVICE = os.environ.get("OSTREVIN_LOCAL_SERVICE") or os.path.join(ROOT, "build", "local-service",
                                                                    "ostrevin-local-service")
CA_DIR = os.environ.get("OSTREVIN_E2E_CA_DIR") or os.path.join(AUTOMATION_DIR, "e2e-ca")
PORT = int(os.environ.get("OSTREVIN_E2E_PORT", "18443"))
KEY = os.environ.get("OSTREVIN_E2E_KEY") or os.path.join(AUTOMATION_DIR, "e2e-key", "updater.key")
SHOTS = os.environ.get("OSTREVIN_E2E_SHOTS", "")
# The download cap the automation build was made with (its preset).
CAP_MIB = int(os.environ.get("OSTREVIN_E2E_DOWNLOAD_CAP_MIB", "64"))
SERVICE_ORIGIN = f"https://localhost:{PORT}"
CERT = os.path.join(CA_DIR, "server.pem")
CERT_KEY = os.path.join(CA_DIR, "server.key")
# The program of the build the local service comes from (BUILD/local-service/
# ostrevin-local-service): automation off, as released.
RELEASE_LIKE = os.path.join(os.path.dirname(os.path.dirname(SERVICE)), "ostrevin") if SERVICE else ""


def read(path):
    with open(path) as f:
        return f.read()


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


class Service:
    """The local service on the port the build trusts, with its own database
    in `home`; started again with other options (faults, updates) by tests."""

    def __init__(self, home, *options):
        self.home = home
        self.process = None
        self.start(*options)

    def start(self, *options):
        if port_open(PORT):
            raise Failure(f"port {PORT} is taken; the test service needs it")
        with open(os.path.join(self.home, "service.log"), "ab") as log:
            self.process = subprocess.Popen(
                [SERVICE, "--port", str(PORT), "--cert", CERT, "--key", CERT_KEY,
                 "--db", os.path.join(self.home, "service.sqlite3"), "--round-seconds", "3", "--quiet", *options],
                stdout=log, stderr=subprocess.STDOUT)
        until(lambda: port_open(PORT) or self.process.poll() is not None, "the local service")
        if self.process.poll() is not None:
            raise Failure("the local service did not start")

    def restart(self, *options):
        """The same service (accounts, sessions) with these options instead."""
        self.stop()
        self.start(*options)

    def stop(self):
        if self.process:
            end(self.process)


class Driver(WebDriver):
    """A WebDriver session on the program; `launcher` is its launcher window."""

    def __init__(self, program, binary=None):
        program.drivers.append(self)  # quit with the program, even when the start fails half-way
        self.desktop = program.desktop
        self.process = None
        super().__init__(program.env, program.home, binary or BINARY)
        self.launcher = self.first_window

    def screen(self):
        return self.run("""
            const s = document.querySelector('#app > section');
            if (!s) return 'none';
            if (s.classList.contains('splash-screen')) return 'splash';
            if (s.querySelector('#login-form')) return 'login';
            if (s.querySelector('#register-form')) return 'register';
            if (s.classList.contains('launcher-screen')) return 'home';
            return 'other';""")

    def wait_screen(self, name, timeout=WAIT):
        until(self.screen, f"the {name} screen", timeout, check=lambda shown: shown == name)

    def quit(self):
        if self.process:
            super().quit()


class Program:
    """A user's machine for the program: a home with its data folders, a
    session bus with an unlocked keyring, and the drivers started on it.
    `env` is what the program is started with; OV_E2E_HOME in it marks this
    test's processes."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.home = tempfile.mkdtemp(prefix="ov-e2e-")
        self.drivers = []
        self.processes = []
        self.session = None
        self.env = dict(os.environ)
        self.env.update({
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "HOME": self.home,
            "NO_AT_BRIDGE": "1",
            "OV_E2E_HOME": self.home,
        })
        for key, value in desktop.env.items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = value
        for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            os.makedirs(self.env[key], exist_ok=True)
        self.session = Session(self.env)

    def path(self, *names):
        return os.path.join(self.home, *names)

    def start(self, binary=None):
        """The program started through a new WebDriver session."""
        return Driver(self, binary)

    def restart(self, driver, screen):
        """Ends the program of `driver` and starts it again; it must come up on `screen`."""
        driver.quit()
        driver = self.start()
        driver.wait_screen(screen)
        return driver

    def run(self, binary, log_name, **options):
        """Starts `binary` directly (no driver) with this machine's environment."""
        with open(self.path(log_name), "wb") as log:
            process = subprocess.Popen([binary], env=self.env, stderr=log, **options)
        self.processes.append(process)
        return process

    def pid(self, binary=None):
        """The process id of this test's program (found by its executable and OV_E2E_HOME)."""
        binary = os.path.realpath(binary or BINARY)
        mark = f"OV_E2E_HOME={self.home}".encode()
        for pid in processes.pids():
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == binary and mark in processes.environment(pid):
                    return pid
            except OSError:
                continue
        raise Failure("the program's process was not found")

    def logs(self):
        """(name, tail) of every log this machine's processes wrote."""
        for name in sorted(os.listdir(self.home)):
            if name.endswith(".log"):
                with open(self.path(name), "rb") as log:
                    yield name, log.read()[-3000:].decode(errors="replace")

    def close(self):
        for driver in self.drivers:
            driver.quit()
        for process in reversed(self.processes):
            end(process)
        if self.session:
            self.session.close()
        shutil.rmtree(self.home, ignore_errors=True)


# Every pass; each test runs in the X pass at scale 1 and in those it names.
PASSES = ("x11", "x11@2", "wayland", "wayland@2")
registry = Registry(PASSES, always="x11", fixtures=("program", "service", "desktop"))
test = registry.test
