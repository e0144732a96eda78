#!/usr/bin/env python3
"""The Windows Installer package's round trip under wine: takes the stand-in
program of two versions, packs each with tools/release/build-msi.sh and, in
a wine prefix of its own that is removed afterwards, proves: a quiet install
(program, package kind, shortcut, one Add/Remove Programs entry); that the
newer package removes the older version inside its install transaction, and
that an update failing before that point leaves the older version installed
and startable; an update started the way the updater starts it (msiexec
through the shell's "open" verb with "/i "…" /passive /promptrestart
AUTOLAUNCHAPP=True LAUNCHAPPARGS="…"") that replaces the older version,
starts the new one with the program's arguments and keeps the user's data;
the program's arguments, quoted as the updater quotes them, reaching the
program each as it was; an older package refused over a newer one; and an
uninstall through the entry's own command that leaves nothing of the
program behind. Then the real program's package
(tools/release/build-installers.sh) in a fresh prefix: its files (the
program, the engine's loader with its licence, the engine set-up), their
version and package kind, and an uninstall that removes them all.

    tests/wine/msi.py [BUILD_DIR (build-windows)]   prints ok / not ok per check; exit 1 on a failure
"""
import re
import shutil
import sys

from winetest import SetUpError, main, need

OWN_KEY = r"HKCU\Software\ostrevin\Ostrevin"

# Each of the program's arguments, then what the updater's
# escape_msi_property_argument makes of it.
ARGUMENTS = [
    ("--flag", "--flag"),
    ("a b", '""a b""'),
    ("", '""""'),
    ('say "hi"', '""say """"hi""""""'),
    ("-x=y z", '-x=""y z""'),
    ('-q="in" side', '-q=""""""in"""" side""'),
    ("-x=y", "-x=y"),
    ("C:\\my dir\\", '""C:\\my dir\\\\""'),
    ("-d=C:\\a b\\", '-d=""C:\\a b\\\\""'),
    ('a\\"b c', '""a\\\\""""b c""'),
]


def install_sequence(t, package):
    """The package's install sequence: (action, its place), in the order it runs."""
    table = t.run("msiinfo", "export", package, "InstallExecuteSequence").splitlines()[3:]
    rows = [line.split("\t") for line in table if line]
    return sorted(((row[0], int(row[2])) for row in rows), key=lambda row: row[1])


def checks(t):
    current, next_ = t.current, t.next
    real_package = need(t.build / "installers" / f"Ostrevin-{current}.msi",
                        "tools/release/build-installers.sh builds it")

    # ---- Two versions of the stand-in, each in its package ----
    older = t.stand_in(current, t.work / f"payload-{current}")
    newer = t.stand_in(next_, t.work / f"payload-{next_}")
    # Only the older version has this folder: the update must take it away.
    (older / "resources").mkdir()
    (older / "resources" / "old.txt").write_text("old\n")
    t.msi(older, current, t.work / f"ostrevin-{current}.msi")
    t.msi(newer, next_, t.work / f"ostrevin-{next_}.msi")
    # The same version packed again is a product of its own (a new product code).
    (t.work / "rebuilt").mkdir()
    t.msi(newer, next_, t.work / "rebuilt" / f"ostrevin-{next_}.msi")
    shutil.copy(t.helpers / "msi_install.exe", t.work / "msi_install.exe")

    report = t.work / "report.txt"
    t.env["OSTREVIN_STAND_IN_REPORT"] = t.windows_path(report)
    msiexec = t.unix_path(t.wine_variable("SYSTEMROOT") + "\\System32\\msiexec.exe")
    program = t.instdir / "ostrevin.exe"
    shortcut = t.menu / "Ostrevin.lnk"
    # The installer starts the program without waiting for it; its output
    # goes to the report, not ours.
    last = t.work / "last.out"

    def quietly(*args, **options):
        return t.wine(*args, output=last, **options)

    def started():
        # Opened the way the Start Menu opens it (the program may outlive the opener).
        quietly("start", "/unix", shortcut)
        t.wait_for_line(report, "version=")
        return t.read(report).rstrip("\n")

    # ---- Fresh install ----
    t.expect("a quiet install ends with status 0",
             quietly("msiexec", "/i", t.windows_path(t.work / f"ostrevin-{current}.msi"), "/quiet"), 0)
    t.expect(f"the installed program is {current} and knows it came from the Windows Installer package",
             t.says(program), f"up version={current} kind=msi args=")
    t.expect_true("... with the rest of its files", (t.instdir / "resources" / "old.txt").is_file())
    t.expect_true("... and nothing was started without AUTOLAUNCHAPP", not t.read(report))
    t.expect("one Start Menu shortcut", t.shortcuts(), ["Ostrevin.lnk"])
    report.write_text("")
    t.expect("... which starts the installed program", started(), f"up version={current} kind=msi args=")
    report.write_text("")
    t.expect("one Add/Remove Programs entry, naming the version", t.entries(), [f"Ostrevin {current}"])
    t.expect("... and the install folder", [e.get("InstallLocation") for e in t.uninstall_entries()],
             [t.windows_path(t.instdir) + "\\"])

    # ---- An update that fails keeps the installed version ----
    # The removal of the older version belongs inside the install
    # transaction, right after InstallInitialize, where a failure of the
    # update rolls it back.
    actions = [action for action, _ in install_sequence(t, t.work / f"ostrevin-{next_}.msi")]
    following = actions[actions.index("InstallInitialize") + 1] if "InstallInitialize" in actions[:-1] else None
    t.expect("the package removes the older version right after InstallInitialize", following,
             "RemoveExistingProducts")
    # wine's Windows Installer removes the older version at once where the
    # removal stands and keeps no rollback for it, so a failure after the
    # removal loses the older version under wine whatever the order (Windows
    # rolls the removal back). What wine does show: an update that fails at
    # the last step before its transaction, where the removal used to stand,
    # leaves the older version as it was. The failure is an error action
    # added to a copy of the newer package.
    failing = t.work / "failing" / f"ostrevin-{next_}.msi"
    failing.parent.mkdir()
    shutil.copy(t.work / f"ostrevin-{next_}.msi", failing)
    places = dict(install_sequence(t, failing))
    if "InstallInitialize" not in places:
        raise SetUpError(f"{failing} has no InstallInitialize")
    t.run("msibuild", failing, "-q", "INSERT INTO CustomAction (Action, Type, Source, Target) "
                                     "VALUES ('FailOnPurpose', 19, '', 'This update fails on purpose')")
    t.run("msibuild", failing, "-q", "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) "
                                     f"VALUES ('FailOnPurpose', '', {places['InstallInitialize'] - 1})")
    t.expect_true("an update that fails part-way ends with an error status",
                  quietly("msiexec", "/i", t.windows_path(failing), "/quiet", "AUTOLAUNCHAPP=True") != 0)
    t.expect("... leaves the older version's Add/Remove Programs entry", t.entries(), [f"Ostrevin {current}"])
    t.expect("... and its program file", t.says(program), f"up version={current} kind=msi args=")
    t.expect_true("... with the rest of its files", (t.instdir / "resources" / "old.txt").is_file())
    t.expect("... and its shortcut", t.shortcuts(), ["Ostrevin.lnk"])
    # (wine's start waits on a message box when the shortcut is gone.)
    t.expect("... which still starts it", started() if shortcut.is_file() else t.read(report).rstrip("\n"),
             f"up version={current} kind=msi args=")
    report.write_text("")

    # ---- Update over it, as the updater starts it ----
    t.data.mkdir(parents=True, exist_ok=True)
    (t.data / "user-data.txt").write_text("remembered\n")
    # wine's msiexec.exe drops every double quote of its command line before
    # the properties reach Windows Installer, so through it only arguments
    # that the updater leaves unquoted (no space, no quote) arrive intact;
    # the quoted ones are proven below through msi.dll itself.
    t.expect("a passive update through the shell ends with status 0",
             t.shell_open(msiexec, f'/i "{t.windows_path(t.work / f"ostrevin-{next_}.msi")}" /passive /promptrestart '
                                   'AUTOLAUNCHAPP=True LAUNCHAPPARGS="--flag -x=y C:\\dir\\file.txt"', output=last), 0)
    t.expect_true("the package starts the new version", t.wait_for_line(report, f"version={next_}"))
    t.expect("... with the program's arguments", t.read(report).rstrip("\n"),
             f"up version={next_} kind=msi args=[--flag][-x=y][C:\\dir\\file.txt]")
    t.expect("the update replaced the program file", t.says(program), f"up version={next_} kind=msi args=")
    t.expect_true("... and took away what only the older version had", not (t.instdir / "resources").exists())
    t.expect("one Add/Remove Programs entry, naming the new version", t.entries(), [f"Ostrevin {next_}"])
    t.expect("still one Start Menu shortcut", t.shortcuts(), ["Ostrevin.lnk"])
    t.expect("the user's data is kept", t.read(t.data / "user-data.txt"), "remembered\n")

    # ---- The program's arguments as the updater quotes them ----
    escaped = " ".join(quoted for _, quoted in ARGUMENTS)
    expected = "".join(f"[{argument}]" for argument, _ in ARGUMENTS)
    report.write_text("")
    t.expect("a package of the same version, built again, installs (status 0)",
             quietly(t.work / "msi_install.exe", t.windows_path(t.work / "rebuilt" / f"ostrevin-{next_}.msi"),
                     env={"OSTREVIN_MSI_PROPERTIES": f'AUTOLAUNCHAPP=True LAUNCHAPPARGS="{escaped}"'}), 0)
    t.expect_true("... and starts the program", t.wait_for_line(report, f"version={next_}"))
    t.expect("... with each argument as it was", t.read(report).rstrip("\n"),
             f"up version={next_} kind=msi args={expected}")
    t.expect("... in place of the same version: one Add/Remove Programs entry", t.entries(), [f"Ostrevin {next_}"])

    # ---- An older package over a newer one ----
    t.expect_true("an older package refuses to install over a newer one",
                  quietly("msiexec", "/i", t.windows_path(t.work / f"ostrevin-{current}.msi"), "/quiet") != 0)
    t.expect("... and leaves the newer one as it was", t.says(program), f"up version={next_} kind=msi args=")
    t.expect("... with its one entry", t.entries(), [f"Ostrevin {next_}"])

    # ---- Uninstall, with the entry's own command ----
    command = " ".join(e.get("UninstallString", "") for e in t.uninstall_entries())
    t.expect_true("the entry's uninstall command is Windows Installer's",
                  re.fullmatch(r"MsiExec\.exe /X\{[0-9A-F-]{36}\}", command) is not None)
    t.expect("a quiet uninstall ends with status 0", quietly(*command.split(), "/quiet"), 0)
    t.expect_true("uninstalling removes the install folder", not t.instdir.exists())
    t.expect("... and the shortcut", t.shortcuts(), [])
    t.expect("... and the Add/Remove Programs entry", t.entries(), [])
    t.expect("... and the values that kept its parts",
             (t.reg_query(OWN_KEY + "\\Installed") or "").count("REG_"), 0)
    t.expect("an uninstall keeps the user's data", t.read(t.data / "user-data.txt"), "remembered\n")

    # ---- The real program's package ----
    t.fresh_prefix()
    t.pretend_runtime_installed()
    t.expect("the real program's package installs quietly (status 0)",
             quietly("msiexec", "/i", t.windows_path(real_package), "/quiet"), 0)
    t.check_real_install("msi")
    t.expect("... with its shortcut", t.shortcuts(), ["Ostrevin.lnk"])
    t.expect("... and its Add/Remove Programs entry", t.entries(), [f"Ostrevin {current}"])
    command = " ".join(e.get("UninstallString", "") for e in t.uninstall_entries())
    t.expect("its quiet uninstall ends with status 0", quietly(*command.split(), "/quiet"), 0)
    t.expect_true("... and removes the program, the loader, the licence and the engine set-up",
                  not t.instdir.exists())
    t.expect("... and the shortcut", t.shortcuts(), [])
    t.expect("... and the Add/Remove Programs entry", t.entries(), [])


if __name__ == "__main__":
    sys.exit(main("msi-tests", checks, tools=("wixl", "msiinfo", "msibuild")))
