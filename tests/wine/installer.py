#!/usr/bin/env python3
"""The NSIS installer's round trip under wine: takes the stand-in program of two
versions with the program's resources, packs each into the installer
(tools/release/build-installer.sh) and, in a wine prefix of its own that is
removed afterwards, proves: a fresh install, an update over it started the
way the updater starts it ("/P /UPDATE /R /ARGS …" through the shell's "open"
verb) that restarts the program with its arguments, keeps the user's data and
adds no shortcut, and an uninstall that leaves nothing of the program behind.
The stand-in reports its version, package kind and arguments, which is what
an update and a restart are proven by. Then the real program's installer
(tools/release/build-installers.sh) in a fresh prefix: its files (the
program, the engine's loader with its licence, the engine set-up), their
version and package kind, and an uninstall that removes them all.

    tests/wine/installer.py [BUILD_DIR (build-windows)]   prints ok / not ok per check; exit 1 on a failure
"""
import sys

from winetest import ICON_SIZES, UNINSTALL_KEY, main, need, version_record


def checks(t):
    current, next_ = t.current, t.next
    real_installer = need(t.build / "installers" / f"Ostrevin-{current}-setup.exe",
                          "tools/release/build-installers.sh builds it")

    # ---- Two versions of the stand-in, each with the program's resources ----
    for version in (current, next_):
        t.installer(t.stand_in(version, t.work / f"payload-{version}"), version,
                    t.work / f"ostrevin-{version}-setup.exe")
    report = t.work / "report.txt"
    t.env["OSTREVIN_STAND_IN_REPORT"] = t.windows_path(report)
    program = t.instdir / "ostrevin.exe"

    # ---- Resources and package kind ----
    built = t.work / f"payload-{current}" / "ostrevin.exe"
    t.expect("the program file carries icon group 32512 with six 32-bit images",
             t.file_resources(built)[:1], [ICON_SIZES])
    t.expect("the program file carries its version record", t.file_resources(built)[1:], version_record(current))
    t.expect("a built program file has no package kind of its own", t.package_kind(built), "unknown")

    # ---- Fresh install ----
    t.expect("a silent install ends with status 0", t.wine(t.work / f"ostrevin-{current}-setup.exe", "/S"), 0)
    t.expect_true("the program and its uninstaller are in the user's Programs folder",
                  program.is_file() and (t.instdir / "uninstall.exe").is_file())
    t.expect(f"the installed program is {current} and knows it came from the NSIS installer",
             t.says(program), f"up version={current} kind=nsis args=")
    t.expect("one Start Menu shortcut", t.shortcuts(), ["Ostrevin.lnk"])
    t.expect("the Uninstall entry names the version", t.reg_value("DisplayVersion"), current)
    t.expect("the Uninstall entry's command is the installed uninstaller", t.reg_value("UninstallString"),
             f'"{t.windows_path(t.instdir)}\\uninstall.exe"')
    t.expect("the Uninstall entry knows the install folder", t.reg_value("InstallLocation"),
             t.windows_path(t.instdir))

    # ---- Update over it, as the updater starts it ----
    t.data.mkdir(parents=True, exist_ok=True)
    (t.data / "user-data.txt").write_text("remembered\n")
    # The program's arguments as the updater quotes them (a space, a "/", an
    # empty one, a trailing backslash, quotes), then an installer argument of
    # the configuration, which must not reach the program.
    t.expect("a passive update ends with status 0",
             t.shell_open(t.work / f"ostrevin-{next_}-setup.exe",
                          r'/P /UPDATE /R /ARGS --flag "a b" "x/y" "" "C:\dir\\" "say \"hi\"" /EXTRA'), 0)
    t.expect_true("the installer starts the new version", t.wait_for_line(report, f"version={next_}"))
    t.expect("... with the program's arguments, each as it was", t.read(report).rstrip("\n"),
             f'up version={next_} kind=nsis args=[--flag][a b][x/y][][C:\\dir\\][say "hi"]')
    t.expect("the update replaced the program file", t.says(program), f"up version={next_} kind=nsis args=")
    t.expect("the Uninstall entry names the new version", t.reg_value("DisplayVersion"), next_)
    t.expect("the user's data is kept", t.read(t.data / "user-data.txt"), "remembered\n")
    t.expect("still one Start Menu shortcut", t.shortcuts(), ["Ostrevin.lnk"])

    # An update leaves a shortcut the user renamed as it is and adds none; a
    # plain install (no /UPDATE) puts the program's own shortcut back.
    (t.menu / "Ostrevin.lnk").rename(t.menu / "Aim training.lnk")
    t.wine(t.work / f"ostrevin-{next_}-setup.exe", "/S", "/UPDATE")
    t.expect("an update adds no shortcut beside one the user renamed", t.shortcuts(), ["Aim training.lnk"])
    t.expect("an update without /R starts nothing", len(t.read(report).splitlines()), 1)
    (t.menu / "Aim training.lnk").unlink()
    t.wine(t.work / f"ostrevin-{next_}-setup.exe", "/S")
    t.expect("a plain install creates the shortcut", t.shortcuts(), ["Ostrevin.lnk"])

    # ---- Uninstall ----
    def uninstall():
        # The uninstaller runs from a copy of itself in the temporary folder
        # and the first process returns at once; wait for it to finish.
        t.wine(t.instdir / "uninstall.exe", "/S")
        t.eventually(lambda: not t.instdir.exists() and not t.shortcuts() and not t.has_key(UNINSTALL_KEY),
                     "the uninstaller to finish")

    uninstall()
    t.expect_true("uninstalling removes the install folder", not t.instdir.exists())
    t.expect("... and the shortcut", t.shortcuts(), [])
    t.expect_true("... and the Uninstall entry", not t.has_key(UNINSTALL_KEY))
    t.expect("a silent uninstall keeps the user's data", t.read(t.data / "user-data.txt"), "remembered\n")

    # ---- The real program's installer ----
    t.fresh_prefix()
    t.pretend_runtime_installed()
    t.expect("the real program's installer installs silently (status 0)", t.wine(real_installer, "/S"), 0)
    t.check_real_install("nsis", ["uninstall.exe"])
    t.expect("... with its shortcut", t.shortcuts(), ["Ostrevin.lnk"])
    t.expect("... and its Uninstall entry", t.reg_value("DisplayVersion"), current)
    uninstall()
    t.expect_true("its uninstaller removes the program, the loader, the licence and the engine set-up",
                  not t.instdir.exists())
    t.expect("... and the shortcut", t.shortcuts(), [])
    t.expect_true("... and the Uninstall entry", not t.has_key(UNINSTALL_KEY))


if __name__ == "__main__":
    sys.exit(main("installer-tests", checks))
