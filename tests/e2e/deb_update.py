#!/usr/bin/env python3
"""End-to-end check of the Debian update path on this machine (root, Debian 12):
  1. builds two packages of this tree, the current version and the next patch
     version, both configured like a release but for a loopback service with
     a throw-away key and test certificate authority (declared test packages:
     release packaging refuses such development builds otherwise);
  2. publishes the newer one with tools/release/release.sh on an HTTPS site on
     127.0.0.1;
  3. installs the older package with apt, starts its install step through
     pkexec as any process of the user could, with packages and arguments
     of its own (another key, another package, an older version, a version
     holding ../, arguments the step does not take), and checks that each is
     refused with its reason and apt never ran;
  4. lets the older one's updater find, verify and install the newer one
     (through pkexec apt-get), and checks the installed version;
  5. purges the package and stops everything it started.
Not part of the test suite: it installs and removes a system package.

    tests/e2e/deb_update.py [--via-program]

By default this build's updater is driven by the ostrevin_update_probe tool
(check, then download_and_install, as the launcher page calls them).
--via-program starts the installed program instead (needs a display, e.g.
run it under `python3 tests/harness/run_in_session.py --display --`) and
waits for its own update at start-up.
"""
import argparse
import base64
import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
from harness.https import Site, files  # noqa: E402
from harness.processes import end, free_port  # noqa: E402
from harness.wait import Failure, holds, until  # noqa: E402

PROGRAM = "/usr/bin/ostrevin"
HELPER = "/usr/libexec/ostrevin/ostrevin-update-helper"
UPDATER_FOLDERS = os.path.join(tempfile.gettempdir(), "Ostrevin-*-updater-*")


def log(text):
    print(f"e2e: {text}", file=sys.stderr, flush=True)


def run(*command, **kwargs):
    """Runs a command quietly; its output comes back in the error when it fails."""
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise Failure(f"{' '.join(map(str, command))} ended with {result.returncode}: {result.stderr.strip()}")
    return result.stdout


def installed_version():
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "ostrevin"], capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else ""


def installed_program_pids(current_file_only=False):
    """Processes running the packaged program (other copies may run from build
    folders); with current_file_only, not those of a file an update replaced."""
    found = []
    for exe in glob.glob("/proc/[0-9]*/exe"):
        try:
            target = os.readlink(exe)
        except OSError:
            continue
        if target == PROGRAM or (target == PROGRAM + " (deleted)" and not current_file_only):
            found.append(int(exe.split("/")[2]))
    return found


def apt_runs():
    try:
        lines = pathlib.Path("/var/log/apt/history.log").read_text().splitlines()
    except OSError:
        return 0
    return sum(line.startswith("Start-Date") for line in lines)


class Check:
    def __init__(self, via_program):
        self.via_program = via_program
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="ov-deb-e2e."))
        self.processes = []
        self.site = None
        self.started_bus = False
        self.updater_folders_before = set(glob.glob(UPDATER_FOLDERS))

    # ------------------------------------------------------------------ set-up

    def versions(self):
        match = re.search(r"^project\(ostrevin VERSION (\d+\.\d+\.\d+)", (ROOT / "CMakeLists.txt").read_text(), re.M)
        if not match:
            raise Failure("cannot read the project version from CMakeLists.txt")
        self.current = match.group(1)
        major_minor, patch = self.current.rsplit(".", 1)
        self.next = f"{major_minor}.{int(patch) + 1}"

    def keys_and_certificates(self):
        w = self.work
        run("minisign", "-G", "-W", "-f", "-p", w / "test.pub", "-s", w / "test.key")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Ostrevin e2e CA",
            "-keyout", w / "ca.key", "-out", w / "ca.pem")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", w / "server.key", "-out", w / "server.csr")
        (w / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run("openssl", "x509", "-req", "-in", w / "server.csr", "-CA", w / "ca.pem", "-CAkey", w / "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", w / "san.ext", "-out", w / "server.pem")

    def build_package(self, source, build):
        log(f"building {build.name}")
        pubkey = base64.b64encode((self.work / "test.pub").read_bytes()).decode()
        with open(f"{build}.log", "w") as out:
            for command in (
                ["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DOSTREVIN_BUILD_TESTS=OFF",
                 "-DOSTREVIN_PACKAGE_KIND=deb", f"-DOSTREVIN_SERVICE_ORIGIN={self.origin}",
                 f"-DOSTREVIN_UPDATER_PUBKEY={pubkey}", f"-DOSTREVIN_EXTRA_CA_FILE={self.work / 'ca.pem'}",
                 "-DOSTREVIN_TEST_PACKAGE=ON"],
                ["cmake", "--build", build, "-j2"],
                ["cpack", "-G", "DEB", "-B", build / "package"],
            ):
                if subprocess.run(command, cwd=build if command[0] == "cpack" else None, stdout=out,
                                  stderr=subprocess.STDOUT).returncode != 0:
                    raise Failure(f"the build failed, see {build}.log")

    def packages(self):
        # The next version: this tree as git sees it, with the version raised.
        source = self.work / "next-src"
        source.mkdir()
        subprocess.run(f"git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - "
                       f"| tar -xf - -C '{source}'", shell=True, cwd=ROOT, check=True)
        cmake_lists = source / "CMakeLists.txt"
        cmake_lists.write_text(cmake_lists.read_text().replace(
            f"project(ostrevin VERSION {self.current}", f"project(ostrevin VERSION {self.next}", 1))
        if not (source / "ui" / "node_modules").exists():
            (source / "ui" / "node_modules").symlink_to(ROOT / "ui" / "node_modules")
        self.build_package(ROOT, self.work / "build-current")
        self.build_package(source, self.work / "build-next")
        self.old_deb = self.work / "build-current" / "package" / f"ostrevin_{self.current}_amd64.deb"
        self.new_deb = self.work / "build-next" / "package" / f"ostrevin_{self.next}_amd64.deb"
        if not (self.old_deb.is_file() and self.new_deb.is_file()):
            raise Failure("the packages are missing")

    def publish(self, port):
        # A development build (its authority is this check's): signed all the same.
        site = self.work / "site"
        run(ROOT / "tools" / "release" / "release.sh", "--allow-test-build", "--artifact", self.new_deb,
            "--key", self.work / "test.key", "--pubkey-file", self.work / "test.pub",
            "--base-url", f"{self.origin}/desktop/", "--out", site / "desktop", "--notes", "End-to-end update check")
        self.site = Site(self.work / "server.pem", self.work / "server.key", {}, fallback=files(site), port=port)
        until(lambda: subprocess.run(["curl", "-sf", "--cacert", self.work / "ca.pem",
                                      f"{self.origin}/desktop/latest.json"], capture_output=True).returncode == 0,
              "the HTTPS site", timeout=10)

    def polkit(self):
        """pkexec needs the system bus and polkit; started here when missing."""
        if subprocess.run(["pkexec", "/bin/true"], capture_output=True).returncode == 0:
            return
        if subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                           "org.freedesktop.DBus.GetId"], capture_output=True).returncode != 0:
            os.makedirs("/run/dbus", exist_ok=True)
            for stale in ("/run/dbus/system_bus_socket", "/run/dbus/pid"):  # left by a bus that is gone
                pathlib.Path(stale).unlink(missing_ok=True)
            self.processes.append(subprocess.Popen(["dbus-daemon", "--system", "--nofork"],
                                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            self.started_bus = True
        self.processes.append(subprocess.Popen(["/usr/lib/polkit-1/polkitd", "--no-debug"],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        until(lambda: subprocess.run(["pkexec", "/bin/true"], capture_output=True).returncode == 0,
              "pkexec reaching polkit", timeout=10)

    # ------------------------------------------------------------------ checks

    def signature(self, key, file, version):
        """The manifest's form of a signature: the minisign file, Base64."""
        run("minisign", "-S", "-s", key, "-m", file, "-x", self.work / "sig",
            "-t", f"timestamp:1\tversion:{version}")
        return base64.b64encode((self.work / "sig").read_bytes()).decode()

    def refused(self, what, file, status, reason, *arguments):
        """What any process of the user could do: start the installed step
        through pkexec with a package and arguments of its own. It must be
        refused with its reason, and apt must not run."""
        before = apt_runs()
        with open(file, "rb") as package:
            result = subprocess.run(["pkexec", HELPER, *arguments], stdin=package, capture_output=True, text=True)
        if result.returncode != status:
            raise Failure(f"{what}: the install step ended with {result.returncode}, expected {status}: "
                          f"{result.stderr}")
        if reason not in result.stderr:
            raise Failure(f"{what}: the install step said: {result.stderr}")
        if apt_runs() != before:
            raise Failure(f"{what}: apt ran")
        if installed_version() != self.current:
            raise Failure(f"{what}: the installed version is now '{installed_version()}'")
        log(f"refused: {what}")

    def refusals(self):
        w = self.work
        run("minisign", "-G", "-W", "-f", "-p", w / "stranger.pub", "-s", w / "stranger.key")
        (w / "other" / "DEBIAN").mkdir(parents=True)
        (w / "other" / "DEBIAN" / "control").write_text(
            f"Package: ostrevin-tools\nVersion: {self.next}\nArchitecture: amd64\n"
            "Maintainer: Test <test@example.invalid>\nDescription: another package\n")
        run("dpkg-deb", "--root-owner-group", "-b", w / "other", w / "other.deb")
        stranger, ours, new, old = w / "stranger.key", w / "test.key", self.new_deb, self.old_deb
        away = "../../../tmp/ov-away"
        for what, file, status, reason, arguments in (
            ("a package signed with another key", new, 65, "different key",
             ["--version", self.next, "--signature", self.signature(stranger, new, self.next)]),
            ("another key named by the caller", new, 64, "unknown argument `--pubkey`",
             ["--version", self.next, "--signature", self.signature(stranger, new, self.next),
              "--pubkey", base64.b64encode((w / "stranger.pub").read_bytes()).decode()]),
            ("another package", w / "other.deb", 65, "the package is `ostrevin-tools`, not this program",
             ["--version", self.next, "--signature", self.signature(ours, w / "other.deb", self.next)]),
            ("the installed version again", old, 66, f"is not newer than the installed version {self.current}",
             ["--version", self.current, "--signature", self.signature(ours, old, self.current)]),
            ("a version holding ../", new, 64, "is not a version",
             ["--version", away, "--signature", self.signature(ours, new, away)]),
            ("a tool named by the caller", new, 64, "unknown argument `--tool`",
             ["--version", self.next, "--signature", self.signature(ours, new, self.next), "--tool", "/bin/sh"]),
        ):
            self.refused(what, file, status, reason, "install-package", *arguments)

    def update(self):
        if self.via_program:
            if not os.environ.get("DISPLAY"):
                raise Failure("--via-program needs a display")
            self.processes.append(subprocess.Popen([PROGRAM], stdout=open(self.work / "program.log", "w"),
                                                   stderr=subprocess.STDOUT))
        else:
            probe = self.work / "build-current" / "test-helpers" / "ostrevin_update_probe"
            result = subprocess.run([probe, "--no-restart"], capture_output=True, text=True)
            if result.returncode != 0:
                raise Failure(f"the updater failed: {result.stdout}{result.stderr}")
            if '"event":"Finished"' not in result.stdout:
                raise Failure(f"no Finished event: {result.stdout}")
        until(installed_version, f"version {self.next} installed", timeout=300, interval=0.2,
              check=lambda version: version == self.next)
        run("dpkg", "--verify", "ostrevin")
        packaged = subprocess.run(f"dpkg-deb --fsys-tarfile '{self.new_deb}' | tar -xOf - ./usr/bin/ostrevin",
                                  shell=True, capture_output=True, check=True).stdout
        if pathlib.Path(PROGRAM).read_bytes() != packaged:
            raise Failure(f"{PROGRAM} is not the {self.next} program")
        if self.via_program:
            # The hand-off starts the program again once apt is done: a process
            # running the new file (not the old, deleted one) that stays up.
            pids = until(lambda: installed_program_pids(current_file_only=True),
                         "the program started again after the update", timeout=20)
            holds(lambda: all(os.path.exists(f"/proc/{pid}") for pid in pids),
                  "the updated program stays up", duration=2)
            log(f"the updated program is running again (pid {pids[0]})")

    def main(self):
        self.versions()
        port = int(os.environ.get("OSTREVIN_DEB_E2E_PORT", "0")) or free_port()
        self.origin = f"https://127.0.0.1:{port}"
        log(f"updating {self.current} -> {self.next} through {self.origin} (work folder {self.work})")
        self.keys_and_certificates()
        self.packages()
        self.publish(port)
        self.polkit()
        subprocess.run(["apt-get", "install", "-y", "-qq", self.old_deb], capture_output=True)
        if installed_version() != self.current:
            raise Failure(f"the installed version is '{installed_version()}', expected {self.current}")
        log(f"installed {self.current} with apt")
        self.refusals()
        self.update()
        log(f"the {self.current} updater installed {self.next} from the manifest made by tools/release/release.sh")

    def cleanup(self, passed):
        for process in self.processes:
            end(process)
        for pid in installed_program_pids():
            try:
                os.kill(pid, 15)
            except OSError:
                pass
        if self.site:
            self.site.close()
        if self.started_bus:
            for stale in ("/run/dbus/system_bus_socket", "/run/dbus/pid"):
                pathlib.Path(stale).unlink(missing_ok=True)
        # The updater leaves its download folder behind by design; this run's go.
        for folder in set(glob.glob(UPDATER_FOLDERS)) - self.updater_folders_before:
            shutil.rmtree(folder, ignore_errors=True)
        if subprocess.run(["dpkg-query", "-W", "ostrevin"], capture_output=True).returncode == 0:
            if subprocess.run(["apt-get", "purge", "-y", "-qq", "ostrevin"], capture_output=True).returncode != 0:
                log("could not purge ostrevin")
        if passed:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            log(f"kept {self.work} for inspection")


def preconditions():
    if os.geteuid() != 0:
        raise Failure("run as root (installs a package)")
    if "install ok installed" in subprocess.run(["dpkg-query", "-W", "-f=${Status}", "ostrevin"],
                                                capture_output=True, text=True).stdout:
        raise Failure("ostrevin is installed already; remove it first (this check purges it at the end)")
    for tool in ("minisign", "openssl", "curl", "cmake", "cpack", "pkexec", "apt-get", "git"):
        if not shutil.which(tool):
            raise Failure(f"{tool} is missing (apt-get install pkexec for pkexec)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--via-program", action="store_true",
                        help="start the installed program and wait for its own update at start-up")
    options = parser.parse_args()
    try:
        preconditions()
    except Failure as error:
        log(f"FAILED: {error}")
        return 1
    check = Check(options.via_program)
    passed = False
    try:
        check.main()
        passed = True
    except Failure as error:
        log(f"FAILED: {error}")
    finally:
        check.cleanup(passed)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
