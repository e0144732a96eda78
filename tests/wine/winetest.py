"""What the installers' and the program's tests under wine share (installer.py,
msi.py, handoff.py, program.py, engine_setup.py): a work folder with a wine
prefix of its own (prefix.wine_prefix), removed afterwards; where the prefix
keeps the user's folders and the installed program; registry reads and
writes that wine's reg.exe does not always get right the first time; the
installers built around a folder; the helper programs of the Windows build;
and the run's ok / not ok lines (harness.report).

A driver hands its checks to `main`:

    def checks(t): t.expect("a check named as a sentence", actual, expected) ...
    sys.exit(main("installer-tests", checks))

and takes the Windows build's folder as its one argument (build-windows by
default), whose test-helpers/ folder holds the helper programs
(tests/wine/helpers) and the versions they are for.
"""
import filecmp
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

from prefix import ROOT, start_prefix, stop_prefix, wine_binary, wine_prefix
from harness.https import Site  # tests/ is on the path once prefix is loaded
from harness.report import Report, note
from harness.wait import Failure, shown, until

WINE = wine_binary()
# The program's Add/Remove Programs entry as the NSIS installer writes it.
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.ostrevin.desktop"
# The web engine's runtime counts as installed for the user once this key has a version.
RUNTIME_KEY = r"HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
ICON_SIZES = "icon 16x16x32 24x24x32 32x32x32 48x48x32 64x64x32 256x256x32"
# The limits are for a cold machine: waiting costs nothing when the condition comes early.
WAIT = 60


class SetUpError(Exception):
    """Something a test needs is missing or could not be made: the run stops, naming it."""


def need(path, how):
    """`path`, or a stop saying `how` it is made."""
    if not pathlib.Path(path).exists():
        raise SetUpError(f"no {path} ({how})")
    return pathlib.Path(path)


def version_record(version):
    """The version record's strings of the program file of `version`, as file_resources prints them."""
    return ["CompanyName=ostrevin", "FileDescription=Ostrevin", f"FileVersion={version}", "ProductName=Ostrevin",
            f"ProductVersion={version}"]


class WineTest:
    """One driver's run in its prefix: `work` (its folder), `env` (what wine
    programs run with), `helpers`, `current` and `next` (the project's version
    and the next minor one, what the tests publish as the update), the
    prefix's folders (`local`, `roaming`, `temp`, `instdir`, `menu`, `data`)
    and the report."""

    def __init__(self, name, build, env):
        self.name = name
        self.build = build
        self.helpers = build / "test-helpers"
        self.env = env
        self.work = pathlib.Path(env["OSTREVIN_WINE_WORK"])
        self.report = Report()
        self.current, self.next = (self.helpers / "versions").read_text().split()
        # These tests' installers leave out the web engine's set-up (the
        # subject of engine_setup.py, which packs it itself).
        self.env["OSTREVIN_INSTALLER_ENGINE_SETUP"] = "none"
        self.icon = self.work / "ostrevin.ico"
        self.tool("tools/release/make-icon.sh", self.icon)
        self._read_folders()

    # ---- the report ----
    def expect(self, name, actual, expected):
        if actual == expected:
            self.report.ok(name)
        else:
            self.report.not_ok(name, "not as expected")
            note(f"expected: {shown(expected)}")
            note(f"actual:   {shown(actual)}")

    def expect_true(self, name, holds):
        if holds:
            self.report.ok(name)
        else:
            self.report.not_ok(name, "does not hold")

    # ---- the prefix ----
    def _read_folders(self):
        self.local = self.unix_path(self.wine_variable("LOCALAPPDATA"))
        self.roaming = self.unix_path(self.wine_variable("APPDATA"))
        self.temp = self.unix_path(self.wine_variable("TEMP"))
        self.instdir = self.local / "Programs" / "Ostrevin"
        self.menu = self.roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs"
        self.data = self.local / "com.ostrevin.desktop"

    def fresh_prefix(self):
        """Throws the prefix away and starts a new one, for a part of a test
        that must not see what an earlier part installed."""
        stop_prefix(self.env)
        shutil.rmtree(self.env["WINEPREFIX"])
        start_prefix(self.env)
        self._read_folders()

    def wine(self, *args, env=None, output=None, errors=None, timeout=None):
        """Runs a wine program to its end and gives its status. Its output goes
        to the file `output` (the work folder's wine.log by default), its
        errors there too or to the file `errors`, never to a pipe: an
        installer starts the program without waiting for it, and a pipe the
        program inherits would keep its reader waiting."""
        with open(output or self.work / "wine.log", "w" if output else "a") as out, \
                open(errors or os.devnull, "w") as err:
            try:
                return subprocess.run([WINE, *map(str, args)], env=dict(self.env, **(env or {})),
                                      stdin=subprocess.DEVNULL, stdout=out, stderr=err if errors else out,
                                      timeout=timeout).returncode
            except subprocess.TimeoutExpired:
                return "timed out"

    def start(self, *args, output, env=None):
        """Starts a wine program without waiting for it (its output in the file `output`)."""
        with open(output, "w") as log:
            return subprocess.Popen([WINE, *map(str, args)], env=dict(self.env, **(env or {})),
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def output_of(self, *args, env=None):
        """What a wine program that ends by itself prints, without its carriage returns."""
        return subprocess.run([WINE, *map(str, args)], env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace").stdout.replace("\r", "")

    def says(self, *args):
        """What a program prints when the test itself starts it (no report line)."""
        env = dict(self.env)
        env.pop("OSTREVIN_STAND_IN_REPORT", None)
        return subprocess.run([WINE, *map(str, args)], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, errors="replace").stdout.replace("\r", "").rstrip("\n")

    def windows_path(self, path):
        """A path of this machine as the prefix's programs name it (the
        prefix's own folders on C:, unlike prefix.windows_path's Z:)."""
        return self.output_of("winepath", "-w", path).strip()

    def unix_path(self, path):
        return pathlib.Path(self.output_of("winepath", "-u", path).strip())

    def wine_variable(self, name):
        return self.output_of("cmd", "/c", "echo", f"%{name}%").strip()

    # ---- the registry ----
    def reg_query(self, key, *args):
        """reg.exe's answer for `key` (None when the key is not there)."""
        answer = subprocess.run([WINE, "reg", "query", key, *args], env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, errors="replace")
        return answer.stdout.replace("\r", "") if answer.returncode == 0 else None

    def has_key(self, key):
        return self.reg_query(key) is not None

    def registry_value(self, key, name):
        """The data of value `name` in `key`, None when there is none."""
        for line in (self.reg_query(key, "/v", name) or "").splitlines():
            found = re.match(rf"^ *{re.escape(name)} +REG_[A-Z_]+ *(.*)$", line)
            if found:
                return found.group(1)
        return None

    def reg_value(self, name):
        """One value of the program's Uninstall entry, "" when it has none.
        wine's reg.exe now and then prints nothing for a value that is there
        (seen once in CI, for a value written before one it did print), so an
        empty answer is asked again."""
        for _ in range(3):
            value = self.registry_value(UNINSTALL_KEY, name)
            if value:
                return value
            time.sleep(0.5)
        return ""

    def set_value(self, key, name, data):
        """`data` into value `name` of `key` (None: the key deleted), read back
        until it holds: wine's reg.exe has now and then come back without
        doing its work, and a case must not run on the registry of the case
        before it."""
        for _ in range(5):
            if data is None:
                self.wine("reg", "delete", key, "/f")
            else:
                self.wine("reg", "add", key, "/v", name, "/d", data, "/f")
            if (not self.has_key(key)) if data is None else self.registry_value(key, name) == data:
                return
            time.sleep(0.5)
        raise SetUpError(f"could not set {key}\\{name} to {data!r} (it reads {self.registry_value(key, name)!r})")

    def uninstall_entries(self):
        """Every Add/Remove Programs entry of the program, as a dict of its
        values (wine's Windows Installer keeps them under the machine's
        Uninstall key, the NSIS installer under the user's)."""
        entries, entry = [], None
        for root in ("HKLM", "HKCU"):
            for line in (self.reg_query(rf"{root}\Software\Microsoft\Windows\CurrentVersion\Uninstall", "/s")
                         or "").splitlines():
                if line.startswith("HKEY_"):
                    entry = {}
                    entries.append(entry)
                    continue
                value = re.match(r"^ *([A-Za-z]+) +REG_[A-Z_]+ *(.*)$", line)
                if value and entry is not None:
                    entry[value.group(1)] = value.group(2)
        return [e for e in entries if e.get("DisplayName") == "Ostrevin"]

    def entries(self):
        """The program's Add/Remove Programs entries as "name version" each."""
        return [f"{e['DisplayName']} {e.get('DisplayVersion', '')}" for e in self.uninstall_entries()]

    # ---- files ----
    def shortcuts(self):
        """The Start Menu shortcuts of the program's folder, sorted."""
        return sorted(p.name for p in self.menu.glob("*.lnk")) if self.menu.is_dir() else []

    def read(self, path):
        """A text file as a test sees it (carriage returns dropped), "" when missing."""
        try:
            return pathlib.Path(path).read_text(errors="replace").replace("\r", "")
        except OSError:
            return ""

    def eventually(self, condition, what, timeout=WAIT):
        """Whether condition() comes true within `timeout` seconds (the checks after it say what is left)."""
        try:
            until(condition, what, timeout=timeout)
            return True
        except Failure:
            return False

    def wait_for_line(self, path, text):
        """Whether `text` shows up in the file `path`: the installer starts the
        program without waiting for it."""
        return self.eventually(lambda: text in self.read(path), f"{text!r} in {path}")

    # ---- what the project's tools make ----
    def run(self, *args, cwd=None):
        """Runs a program of this machine (openssl, msiinfo, …) and gives what it
        printed; a failure stops the run with its messages."""
        done = subprocess.run([str(a) for a in args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, errors="replace")
        if done.returncode != 0:
            raise SetUpError(f"{' '.join(map(str, args))} failed with status {done.returncode}:\n{done.stderr}")
        return done.stdout.replace("\r", "")

    def tool(self, script, *args, log=None):
        """Runs one of the project's tools (a path from the repository root);
        its messages go to `log`, shown when it fails."""
        log = log or self.work / (pathlib.Path(script).stem + ".log")
        with open(log, "w") as messages:
            status = subprocess.run([str(ROOT / script), *map(str, args)], env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=messages).returncode
        if status != 0:
            raise SetUpError(f"{script} failed with status {status}:\n{self.read(log)}")

    def installer(self, folder, version, out, *extra):
        """The NSIS installer around `folder`'s ostrevin.exe."""
        self.tool("tools/release/build-installer.sh", "--payload", folder, "--version", version, "--icon", self.icon,
                  *extra, "--out", out, log=f"{out}.log")

    def msi(self, folder, version, out, *extra):
        """The Windows Installer package around `folder`'s ostrevin.exe."""
        self.tool("tools/release/build-msi.sh", "--payload", folder, "--version", version, "--icon", self.icon,
                  *extra, "--out", out, log=f"{out}.log")

    def package_kind(self, program):
        return subprocess.run([sys.executable, str(ROOT / "tools" / "release" / "set-package-kind.py"), "--show",
                               str(program)], capture_output=True, text=True).stdout.strip()

    # ---- the helper programs (tests/wine/helpers) ----
    def stand_in(self, version, folder):
        """folder/ostrevin.exe: the stand-in program (stand_in_program.cpp) with
        the program's resources, saying it is `version` (the build made one
        for each version)."""
        folder = pathlib.Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copy(self.helpers / f"stand-in-{version}" / "ostrevin.exe", folder / "ostrevin.exe")
        return folder

    def shell_open(self, path, parameters, output=None):
        """Runs a file through the shell's "open" verb, as the updater starts
        an installer; the parameter text goes through the environment so
        nothing re-quotes it."""
        return self.wine(self.helpers / "shell_open.exe", self.windows_path(path),
                         env={"OSTREVIN_SHELL_PARAMETERS": parameters}, output=output)

    def file_resources(self, path):
        """What the shell reads from a program file's resources
        (file_resources.cpp): icon group 32512, then the version record's
        strings, one a line."""
        return self.output_of(self.helpers / "file_resources.exe", self.windows_path(path)).splitlines()

    def trust_in_prefix(self, *pems):
        """Adds certificate authorities (PEM files) to the prefix's root
        store: the tests' own, never anything of this machine's."""
        for pem in pems:
            status = self.wine(self.helpers / "trust_authority.exe", self.windows_path(pem))
            if status != 0:
                raise SetUpError(f"the prefix does not trust {pem} (status {status})")

    # ---- the real program's packages (tools/release/build-installers.sh) ----
    def pretend_runtime_installed(self):
        """The web engine's runtime counts as installed once its client key
        has a version; then the packages' engine set-up stays out of a test
        that is not about it. A proxy that refuses every connection keeps
        anything from leaving the machine all the same."""
        self.set_value(RUNTIME_KEY, "pv", "130.0.2849.80")
        self.env.update(http_proxy="http://127.0.0.1:9", https_proxy="http://127.0.0.1:9")

    def check_real_install(self, kind, extra=()):
        """What a package of the real program installed into instdir (`extra`:
        the package's own files, such as the NSIS uninstaller)."""
        program = self.instdir / "ostrevin.exe"
        files = sorted(str(p.relative_to(self.instdir)) for p in self.instdir.rglob("*") if p.is_file()) \
            if self.instdir.is_dir() else []
        self.expect(f"the {kind} package installs the program, the engine's loader with its licence, and the engine "
                    "set-up", files, sorted(["WebView2Loader-LICENSE.txt", "WebView2Loader.dll",
                                             "ostrevin-engine-setup.exe", "ostrevin.exe", *extra]))
        self.expect(f"... the real program of version {self.current}, with its icon and version record",
                    self.file_resources(program), [ICON_SIZES, *version_record(self.current)])
        self.expect(f"... that knows it came from the {kind} package", self.package_kind(program), kind)
        content = program.read_bytes() if program.is_file() else b""
        self.expect_true("... the engine-backed one, which loads the SDK's loader",
                         b"CreateCoreWebView2EnvironmentWithOptions" in content)
        self.expect_true("... shipped without its debug information",
                         program.is_file() and not self._has_debug_info(program))
        self.expect_true("... the SDK's WebView2Loader.dll beside it",
                         self._same(self.instdir / "WebView2Loader.dll", self.build / "WebView2Loader.dll"))
        licence = self.instdir / "WebView2Loader-LICENSE.txt"
        self.expect_true("... and the SDK's licence, the notice that travels with it",
                         self._same(licence, self.build / "WebView2Loader-LICENSE.txt"))
        self.expect("... a 3-clause BSD notice",
                    sum(1 for line in self.read(licence).splitlines()
                        if "Redistribution and use in source and binary forms" in line
                        or "may not be used to endorse or promote" in line), 2)

    def _build_tool(self, name):
        """One of the toolchain's tools as the build's CMake cache names it (CMAKE_OBJDUMP, CMAKE_STRIP)."""
        found = re.search(rf"^{name}:[A-Z]*=(.*)$", self.read(self.build / "CMakeCache.txt"), re.M)
        if not found:
            raise SetUpError(f"{self.build / 'CMakeCache.txt'} names no {name}")
        return found.group(1)

    def _has_debug_info(self, program):
        """Whether the build's own objdump finds a .debug_info section in `program`."""
        return ".debug_info" in self.run(self._build_tool("CMAKE_OBJDUMP"), "-h", program)

    def stripped(self, program, out):
        """`program` without its debug information, as `out`: what a package
        of a test program carries, so that packing it does not compress
        tens of megabytes of debug information each time."""
        self.run(self._build_tool("CMAKE_STRIP"), "-o", out, program)
        return out

    @staticmethod
    def _same(a, b):
        return a.is_file() and b.is_file() and filecmp.cmp(a, b, shallow=False)


def serving(ports_variable, *args, **options):
    """A harness.https.Site, or a stop naming the ports it could not take
    (another run on the same ports, say) and the variable that moves them."""
    try:
        return Site(*args, **options)
    except OSError as error:
        ports = [options[p] for p in ("port", "plain_port", "proxy_port") if options.get(p)]
        raise SetUpError(f"the test servers cannot listen on port(s) {', '.join(map(str, ports))} ({error}); "
                         f"{ports_variable} moves them") from error


def main(name, checks, tools=()):
    """Runs `checks(t)` with a WineTest in a prefix of its own, on the Windows
    build named by the command line; prints ok / not ok per check and the
    summary. The exit status is 1 when a check failed or the run could not
    finish."""
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build-windows").resolve()
    for tool in ("makensis", "wine", "wineserver", "winepath", "Xvfb", *tools):
        if not shutil.which(tool):
            print(f"{name}: {tool} is missing (tools/dev/install-deps.sh installs it)", file=sys.stderr)
            return 1
    if not (build / "test-helpers" / "versions").is_file():
        print(f"{name}: no helper programs in {build / 'test-helpers'} (tests/wine/build.py builds them)",
              file=sys.stderr)
        return 1
    with wine_prefix(name) as env:
        t = None
        try:
            t = WineTest(name, build, env)
            checks(t)
        except (SetUpError, Failure) as error:
            print(f"{name}: {error}", file=sys.stderr)
            if t:
                t.report.summary()
            print(f"{name}: FAILED, the run did not go to its end", file=sys.stderr)
            return 1
        status = t.report.summary()
    print(f"{name}: {'FAILED' if status else 'all passed'}", file=sys.stderr)
    return status
