#!/usr/bin/env python3
"""The updater's Windows hand-off end to end under wine, with the Windows
build's update probe (tests/support/update_probe.cpp) as the installed program:
version CURRENT is installed with the NSIS installer; version NEXT (the
probe's one-minor-newer twin) is packed into the installer, signed and
announced under windows-x86_64-nsis by tools/release/release.sh, and served over
https from loopback. The installed program checks, downloads, verifies and
starts the installer through the shell with "/P /UPDATE /R /ARGS …", ending
with status 0; the installer puts NEXT in place and starts it with the
program's arguments, and it reports that it is up. Before that: a tampered
installer, a signed file that is no Windows installer and an update with a
program argument the installer would read as its own switches are refused,
and nothing of them is left on disk. Then the same from the Windows Installer
package, in a fresh prefix: CURRENT installed from it, NEXT's package
announced under windows-x86_64-msi, handed to msiexec with "/i "…" /passive
/promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="…"".

    tests/wine/handoff.py [BUILD_DIR]    (default build-windows)
Port: OSTREVIN_WINDOWS_HANDOFF_PORT (default 18471).
"""
import json
import os
import re
import shutil
import sys
import time

from prefix import ROOT
from harness.https import files  # tests/ is on the path once prefix is loaded
from winetest import main, need, serving


def checks(t):
    current, next_ = t.current, t.next
    probes = {current: need(t.helpers / "ostrevin_update_probe.exe", "tests/wine/build.py builds it"),
              next_: need(t.helpers / "ostrevin_update_probe_next.exe", "tests/wine/build.py builds it")}
    port = int(os.environ.get("OSTREVIN_WINDOWS_HANDOFF_PORT", "18471"))
    site_url = f"https://localhost:{port}"

    # ---- Two installers around the probe ----
    for version, probe in probes.items():
        payload = t.work / f"payload-{version}"
        payload.mkdir()
        t.stripped(probe, payload / "ostrevin.exe")
        t.installer(payload, version, t.work / f"ostrevin-{version}-setup.exe")
        t.msi(payload, version, t.work / f"ostrevin-{version}.msi")

    # ---- Published the way a release is, with the key the build trusts ----
    site = t.work / "site"

    def publish(folder, artifact):
        """release.sh signs `artifact` and announces it in `folder` of the site."""
        t.tool("tools/release/release.sh", "--windows", "--allow-test-build", "--artifact", artifact,
               "--version", next_, "--key", ROOT / "tools/dev/dev-keys/updater.key",
               "--pubkey-file", ROOT / "tools/dev/dev-keys/updater.pub", "--base-url", f"{site_url}/{folder}/",
               "--out", site / folder, "--notes", "End-to-end hand-off check", log=t.work / f"release-{folder}.log")

    def platforms(folder):
        return " ".join(sorted(json.loads((site / folder / "latest.json").read_text())["platforms"]))

    publish("desktop", t.work / f"ostrevin-{next_}-setup.exe")
    t.expect("the release names the installer under windows-x86_64-nsis", platforms("desktop"),
             "windows-x86_64 windows-x86_64-nsis")
    publish("desktop-msi", t.work / f"ostrevin-{next_}.msi")
    t.expect("the release names the Windows Installer package under windows-x86_64-msi only",
             platforms("desktop-msi"), "windows-x86_64-msi")
    # The same installer with one byte changed after signing.
    (t.work / "tampered").mkdir()
    shutil.copy(t.work / f"ostrevin-{next_}-setup.exe", t.work / "tampered")
    publish("tampered", t.work / "tampered" / f"ostrevin-{next_}-setup.exe")
    with open(site / "tampered" / f"ostrevin-{next_}-setup.exe", "r+b") as tampered:
        tampered.seek(4096)
        tampered.write(b"\x00")
    # A validly signed file that is no Windows installer.
    (t.work / "text").mkdir()
    (t.work / "text" / "notes.txt").write_text("release notes, not an installer\n")
    publish("text", t.work / "text" / "notes.txt")

    t.tool("tools/dev/dev-ca.sh", t.work / "ca")
    with serving("OSTREVIN_WINDOWS_HANDOFF_PORT", t.work / "ca" / "server.pem", t.work / "ca" / "server.key", {},
                 fallback=files(site), port=port):
        hand_off(t, site_url)


def hand_off(t, site_url):
    current, next_ = t.current, t.next
    program = t.instdir / "ostrevin.exe"
    report = t.work / "report.txt"
    report_w = t.windows_path(report)

    def installed_says():
        return t.output_of(program, "--endpoint", f"{site_url}/none").split("\n", 1)[0]

    def leftovers():
        """What an update could leave in the temporary folder."""
        return sorted(p.name for pattern in ("Ostrevin-*-updater-*", ".ostrevin-download-*")
                      for p in t.temp.glob(pattern))

    def update(folder):
        """The installed program checks `folder`/latest.json and updates; its status."""
        return t.wine(program, "--endpoint", f"{site_url}/{folder}/latest.json", "--report", report_w,
                      output=t.work / f"{folder}.out", errors=t.work / f"{folder}.err")

    def finished(folder):
        return t.read(t.work / f"{folder}.out").count('"event":"Finished"')

    def arrived():
        """The files in the update's own temporary folder."""
        return "".join(sorted(p.name for folder in t.temp.glob(f"Ostrevin-{next_}-updater-*") if folder.is_dir()
                              for p in folder.iterdir()))

    # ---- The installed program ----
    t.trust_in_prefix(t.work / "ca" / "ca.pem")
    t.wine(t.work / f"ostrevin-{current}-setup.exe", "/S")
    t.expect(f"the installed program is {current} from the NSIS installer", installed_says(),
             f"up version={current} kind=nsis args=[--endpoint][{site_url}/none]")

    # ---- Refused before anything is written ----
    t.expect("a tampered installer is refused (status 1)", update("tampered"), 1)
    t.expect("... by its signature", t.read(t.work / "tampered.err").rstrip("\n"),
             "update probe: The signature verification failed")
    t.expect("... after the whole download", finished("tampered"), 1)
    t.expect("... and nothing of it is left in the temporary folder", leftovers(), [])
    t.expect("a signed file that is no Windows installer is refused (status 1)", update("text"), 1)
    t.expect("... as an invalid installer", t.read(t.work / "text.err").rstrip("\n"),
             "update probe: invalid updater binary format")
    t.expect("... and nothing of it is left in the temporary folder", leftovers(), [])
    t.expect(f"the installed program is still {current}", installed_says(),
             f"up version={current} kind=nsis args=[--endpoint][{site_url}/none]")

    # ---- A program argument the installer would read as its own ----
    # The NSIS installer takes its switches (/D= where to install, /S) from
    # anywhere on its command line: a quote in one of the program's arguments
    # would end it there and hand the rest to the installer. Such an update
    # is refused before the installer starts.
    status = t.wine(program, "--endpoint", f"{site_url}/desktop/latest.json", "--note", 'x" /D=C:\\elsewhere',
                    output=t.work / "quote.out", errors=t.work / "quote.err")
    t.expect("an update with a program argument holding a double quote is refused (status 1)", status, 1)
    t.expect("... saying why", t.read(t.work / "quote.err").rstrip("\n"),
             "update probe: the update cannot be handed to its installer with this program's argument "
             '`x" /D=C:\\elsewhere`: it holds a double quote ("), which the installer would read as the end of the '
             "argument; start the program without it to update")
    t.expect("... after the whole download", finished("quote"), 1)
    t.expect("... and nothing of it is left in the temporary folder", leftovers(), [])
    time.sleep(2)  # what an installer started by mistake would do, it does at once
    t.expect_true("... nothing was installed where the argument pointed", not t.unix_path("C:\\elsewhere").exists())
    t.expect(f"the installed program is still {current}", installed_says(),
             f"up version={current} kind=nsis args=[--endpoint][{site_url}/none]")

    # ---- The update ----
    report.write_text("")
    t.expect("the update hands over to the installer and ends with status 0", update("desktop"), 0)
    t.expect(f"... after the check found {next_}",
             "\n".join(re.findall(r'^check .*"version":"([^"]*)"', t.read(t.work / "desktop.out"), re.M)), next_)
    t.expect("... and the download finished", finished("desktop"), 1)
    t.expect_true("the installer starts the new version", t.wait_for_line(report, f"version={next_}"))
    t.expect("... with the program's arguments, each as it was", t.read(report).rstrip("\n"),
             f"up version={current} kind=nsis args=[--endpoint][{site_url}/desktop/latest.json][--report][{report_w}]\n"
             f"up version={next_} kind=nsis args=[--endpoint][{site_url}/desktop/latest.json][--report][{report_w}]")
    t.expect(f"the installed program is {next_} now", installed_says(),
             f"up version={next_} kind=nsis args=[--endpoint][{site_url}/none]")
    t.expect(f"the Uninstall entry names {next_}", t.reg_value("DisplayVersion"), next_)
    t.expect("the new version finds no newer one", update("desktop"), 3)
    # What the checks above would have seen, had a refused download been written.
    t.expect("the installer that ran sits in its update's own temporary folder", arrived(),
             f"Ostrevin-{next_}-installer.exe")

    # ---- The same from the Windows Installer package, in a fresh prefix ----
    t.fresh_prefix()
    t.trust_in_prefix(t.work / "ca" / "ca.pem")
    t.wine("msiexec", "/i", t.windows_path(t.work / f"ostrevin-{current}.msi"), "/quiet")
    t.expect(f"the installed program is {current} from the Windows Installer package", installed_says(),
             f"up version={current} kind=msi args=[--endpoint][{site_url}/none]")
    report.write_text("")
    t.expect("the update hands over to Windows Installer and ends with status 0", update("desktop-msi"), 0)
    t.expect_true("the package starts the new version", t.wait_for_line(report, f"version={next_}"))
    t.expect("... with the program's arguments, each as it was", t.read(report).rstrip("\n"),
             f"up version={current} kind=msi args=[--endpoint][{site_url}/desktop-msi/latest.json][--report]"
             f"[{report_w}]\n"
             f"up version={next_} kind=msi args=[--endpoint][{site_url}/desktop-msi/latest.json][--report]"
             f"[{report_w}]")
    t.expect(f"the installed program is {next_} now", installed_says(),
             f"up version={next_} kind=msi args=[--endpoint][{site_url}/none]")
    t.expect(f"one Add/Remove Programs entry, naming {next_}", t.entries(), [f"Ostrevin {next_}"])
    t.expect("the new version finds no newer one", update("desktop-msi"), 3)
    t.expect("the package that ran sits in its update's own temporary folder", arrived(),
             f"Ostrevin-{next_}-installer.msi")


if __name__ == "__main__":
    sys.exit(main("handoff-tests", checks, tools=("minisign", "jq", "openssl")))
