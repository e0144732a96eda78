#!/usr/bin/env python3
"""The web engine's set-up under wine: ostrevin-engine-setup.exe of the Windows
build and the NSIS installer that runs it. A stand-in bootstrapper
(tests/wine/helpers/stand_in_bootstrapper.cpp: records its arguments, registers
the runtime for the user) is signed with the real osslsigncode by throw-away
code-signing certificates, whose roots the prefix trusts (one chain named as
the publisher's: signer, code-signing authority, root), and served over
https from loopback, also under the publisher's real address: a proxy on
loopback (wine's WinHTTP takes it from http_proxy) tunnels every connection
to the local server, so the installer's unchanged set-up fetches its
built-in address and nothing leaves this machine.

The set-up runs a well signed bootstrapper with "/silent /install", from a
folder whose access list gives this user and the system alone full control;
it refuses, without running anything or leaving anything on disk, an
unsigned one, a tampered one, one signed by another publisher, ones in the
publisher's name from a chain that is not the publisher's (straight from a
root, under another authority, under a root of another name), one whose
chain ends in an untrusted root, one over the size cap, a plain http address
and a redirect to one. The installer runs the set-up when the runtime is
missing (an update too), not when it is present, and completes when the
set-up fails. The Windows Installer package does the same with the set-up
it installs beside the program.

wine checks what it can: WinVerifyTrust does verify the file's hash (a
tampered file fails with TRUST_E_BAD_DIGEST) and finds a missing signature,
but accepts a chain that ends in a root nobody trusts; the set-up refuses
that one by its own look at the chain WinVerifyTrust built. Revocation is
not proven here: wine's WinVerifyTrust never fetches a revocation list (a
certificate revoked in the list its distribution point named was accepted
when tried), and it does not object to these certificates naming none. Nor
is the publisher's real chain: only real Windows with the real bootstrapper
proves those.

    tests/wine/engine_setup.py [BUILD_DIR]    (default build-windows)
Ports: OSTREVIN_WINDOWS_ENGINE_PORT (default 18540) and the next two.
"""
import os
import re
import shutil
import sys

from winetest import RUNTIME_KEY, SetUpError, main, need, serving
from harness.https import files  # tests/ is on the path once winetest (prefix.py) is loaded
from harness.report import note

MACHINE_RUNTIME_KEY = r"HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
INSTALLED_RUNTIME = "120.0.2210.91"  # what the stand-in bootstrapper registers
RAN_SILENTLY = "bootstrapper args=[/silent][/install]"
PUBLISHER = "/C=US/O=Microsoft Corporation/CN=Microsoft Corporation"
PUBLISHER_CA = "/C=US/O=Microsoft Corporation/CN=Microsoft Code Signing PCA 2011"


def refusals(site, http_port):
    """Each bootstrapper the set-up refuses: its case, its address, the
    set-up's status and what it says."""
    return [
        ("an unsigned bootstrapper", f"{site}/unsigned.exe", 5,
         "the downloaded bootstrapper is refused: the file is not signed (0x800b0100)"),
        ("a tampered bootstrapper", f"{site}/tampered.exe", 5,
         "the downloaded bootstrapper is refused: the file was changed after it was signed (0x80096010)"),
        ("one signed by another publisher", f"{site}/other-publisher.exe", 6,
         'the downloaded bootstrapper is refused: it is signed by "Someone Else", not by "Microsoft Corporation"'),
        ("one in the publisher's name straight from a root", f"{site}/from-root.exe", 6,
         "the downloaded bootstrapper is refused: its signer is not issued by a code-signing authority of "
         '"Microsoft Corporation" under one of its roots'),
        ("one in the publisher's name under another authority", f"{site}/under-other-ca.exe", 6,
         'the downloaded bootstrapper is refused: its signer\'s issuing authority "Other Code Signing CA" of '
         '"Other Trust Services" is not one of "Microsoft Corporation"'),
        ("one in the publisher's name under a root of another name", f"{site}/under-other-root.exe", 6,
         'the downloaded bootstrapper is refused: its signer\'s root "Throw-away code signing root" is not one of '
         '"Microsoft Corporation"'),
        ("one whose chain ends in an untrusted root", f"{site}/untrusted-root.exe", 5,
         "the downloaded bootstrapper is refused: the signature's certificate chain ends in an untrusted root "
         "(chain status 0x00000020)"),
        ("one over the size cap", f"{site}/huge", 4,
         "the download is refused: the answer is 100 MiB long, more than the limit of 8 MiB"),
        ("a plain http address", f"http://localhost:{http_port}/good.exe", 3,
         f"the download failed: error sending request for url (http://localhost:{http_port}/good.exe): only https "
         "addresses are allowed"),
        ("a redirect to plain http", f"{site}/to-http", 3,
         f"the download failed: error sending request for url ({site}/to-http): a redirect to a plain http address "
         "is refused, at most 10 redirects are followed (The redirect was not followed (WinHTTP error 12156))"),
        ("a missing file", f"{site}/none.exe", 3, f"the download failed: {site}/none.exe answered 404 Not Found"),
    ]


# A bootstrapper that fails answers its status, unless that reads as one of
# the set-up's own (2 to 8), which becomes 1. (wine passes on only the
# status's low byte, so these stay below 256.) Its status, the set-up's:
BOOTSTRAPPER_FAILURES = [(200, 200), (5, 1)]

# Where the runtime counts as installed: a version in the per-machine or the
# per-user key; an empty one or 0.0.0.0 counts as none. Per machine, per
# user ("-": no key), how often the set-up runs.
INSTALLER_RUNTIMES = [
    ("120.0.1.0", "-", 0),
    ("0.0.0.0", "120.0.1.0", 0),
    ("0.0.0.0", "-", 1),
    ("", "-", 1),
    ("-", "0.0.0.0", 1),
]
PACKAGE_RUNTIMES = [
    ("120.0.1.0", "-", 0),
    ("0.0.0.0", "120.0.1.0", 0),
    ("-", "0.0.0.0", 1),
]


def sign_bootstrappers(t, site):
    """The stand-in bootstrapper signed several ways into `site`, by
    throw-away certificates (the publisher's names, throw-away keys)."""
    signing = t.work / "signing"
    signing.mkdir()
    shutil.copy(t.helpers / "stand_in_bootstrapper.exe", site / "unsigned.exe")
    (signing / "leaf.ext").write_text(
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")

    def openssl(*args):
        t.run("openssl", *args, cwd=signing)

    def root(name, subject):
        openssl("req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
                f"{name}.pem", "-days", "2", "-sha256", "-subj", subject,
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issued(name, issuer, subject, extensions):
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", subject)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem", "-CAkey", f"{issuer}.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-sha256", "-extfile", extensions)

    def leaf(name, issuer, subject):
        issued(name, issuer, subject, "leaf.ext")

    def authority(name, issuer, subject):
        """A code-signing authority below the issuer."""
        (signing / f"{name}.ext").write_text(
            "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n")
        issued(name, issuer, subject, f"{name}.ext")

    def sign(certificates, key, out, chain=()):
        if chain:
            (signing / certificates).write_bytes(b"".join((signing / pem).read_bytes() for pem in chain))
        t.run("osslsigncode", "sign", "-certs", certificates, "-key", key, "-h", "sha256",
              "-in", site / "unsigned.exe", "-out", site / out, cwd=signing)

    root("publisher-root", "/C=US/O=Microsoft Corporation/CN=Microsoft Root Certificate Authority 2011")
    authority("publisher-ca", "publisher-root", PUBLISHER_CA)
    root("trusted-root", "/CN=Throw-away code signing root")
    authority("other-ca", "publisher-root", "/O=Other Trust Services/CN=Other Code Signing CA")
    authority("ca-under-other-root", "trusted-root", PUBLISHER_CA)
    root("stranger-root", "/CN=Code signing root nobody trusts")
    leaf("publisher", "publisher-ca", PUBLISHER)
    leaf("from-root", "trusted-root", PUBLISHER)
    leaf("under-other-ca", "other-ca", PUBLISHER)
    leaf("under-other-root", "ca-under-other-root", PUBLISHER)
    leaf("someone-else", "trusted-root", "/O=Someone Else/CN=Someone Else")
    leaf("stranger", "stranger-root", PUBLISHER)
    sign("publisher-chain.pem", "publisher.key", "good.exe", chain=("publisher.pem", "publisher-ca.pem"))
    sign("from-root.pem", "from-root.key", "from-root.exe")
    sign("under-other-ca-chain.pem", "under-other-ca.key", "under-other-ca.exe",
         chain=("under-other-ca.pem", "other-ca.pem"))
    sign("under-other-root-chain.pem", "under-other-root.key", "under-other-root.exe",
         chain=("under-other-root.pem", "ca-under-other-root.pem"))
    sign("someone-else.pem", "someone-else.key", "other-publisher.exe")
    sign("stranger-chain.pem", "stranger.key", "untrusted-root.exe", chain=("stranger.pem", "stranger-root.pem"))
    # One byte of the code changed after signing.
    good = (site / "good.exe").read_bytes()
    tampered = good[:0x600] + b"\x00" + good[0x601:]
    if tampered == good:
        raise SetUpError("the tampering changed nothing")
    (site / "tampered.exe").write_bytes(tampered)
    return signing


def server_certificate(t):
    """The https server's certificate, for localhost and the publisher's host,
    from the development authority (tools/dev/dev-ca.sh)."""
    ca = t.work / "ca"
    t.tool("tools/dev/dev-ca.sh", ca)
    (ca / "engine.ext").write_text(
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,DNS:go.microsoft.com\n")
    t.run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
          "-keyout", "engine.key", "-out", "engine.csr", "-subj", "/CN=localhost", cwd=ca)
    t.run("openssl", "x509", "-req", "-in", "engine.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
          "-out", "engine.pem", "-days", "2", "-sha256", "-extfile", "engine.ext", cwd=ca)
    return ca


def checks(t):
    setup = need(t.build / "ostrevin-engine-setup.exe", "tests/wine/build.py builds ostrevin_engine_setup")
    probe = need(t.helpers / "ostrevin_update_probe.exe", "tests/wine/build.py builds ostrevin_update_probe")
    port = int(os.environ.get("OSTREVIN_WINDOWS_ENGINE_PORT", "18540"))
    https_port, http_port, proxy_port = port, port + 1, port + 2
    site_url = f"https://localhost:{https_port}"

    # ---- The stand-in bootstrapper, signed several ways ----
    site = t.work / "site"
    site.mkdir()
    signing = sign_bootstrappers(t, site)

    # ---- The servers: https (also as the publisher's host), plain http, the proxy ----
    # What the servers served, a line each as they come ("https GET /path",
    # "http GET /path", "proxy CONNECT …"); appending to a list is safe from
    # the servers' threads.
    served = []

    def fwlink(request):
        # The built-in address: what fwlink.exe holds when it is asked.
        request.answer("application/octet-stream", (site / "fwlink.exe").read_bytes())

    def to_http(request):
        request.send_body(302, b"", extra=[("Location", f"http://localhost:{http_port}/good.exe")])

    def huge(request):
        # Announces far more than the cap and sends none of it.
        request.send_response(200)
        request.send_header("Content-Length", str(100 << 20))
        request.end_headers()
        request.close_connection = True

    ca = server_certificate(t)
    with serving("OSTREVIN_WINDOWS_ENGINE_PORT", ca / "engine.pem", ca / "engine.key",
                 {"/fwlink/p/?LinkId=2124703": fwlink, "/to-http": to_http, "/huge": huge}, fallback=files(site),
                 port=https_port, plain_port=http_port, proxy_port=proxy_port, log=served.append):
        set_up(t, setup, probe, site, signing, ca, site_url, http_port, proxy_port, served)


def set_up(t, setup, probe, site, signing, ca, site_url, http_port, proxy_port, served):
    """The checks, with the servers up."""
    current = t.current
    t.trust_in_prefix(ca / "ca.pem", signing / "trusted-root.pem", signing / "publisher-root.pem")
    report = t.work / "bootstrapper.txt"
    folder_report = t.work / "bootstrapper-folder.txt"
    report.write_text("")
    t.env["OSTREVIN_BOOTSTRAPPER_REPORT"] = t.windows_path(report)
    t.env["OSTREVIN_BOOTSTRAPPER_FOLDER_REPORT"] = t.windows_path(folder_report)
    through_proxy = {"http_proxy": f"http://127.0.0.1:{proxy_port}"}

    def runtime_version():
        return t.registry_value(RUNTIME_KEY, "pv") or ""

    def register_runtime(key, version):
        """`version` into `key` ("-": no key at all)."""
        t.set_value(key, "pv", None if version == "-" else version)

    def remove_runtime():
        register_runtime(RUNTIME_KEY, "-")
        register_runtime(MACHINE_RUNTIME_KEY, "-")

    def leftovers():
        """Anything of a download in the temporary folder."""
        return sorted(p.name for pattern in (".ostrevin-download-*", "ostrevin-engine-setup-*")
                      for p in t.temp.glob(pattern))

    def runs():
        return t.read(report).count("\n")

    def says():
        return t.read(t.work / "setup.err").rstrip("\n")

    def engine_setup(*options, env=None):
        """Its status; what it said is in setup.err."""
        return t.wine(setup, *options, env=env, output=t.work / "setup.out", errors=t.work / "setup.err")

    def count_served(pattern):
        return sum(1 for line in served if re.match(pattern, line))

    def serve_at_built_in_address(name):
        shutil.copy(site / name, site / "fwlink.exe")

    # ---- The set-up refuses ----
    for case, url, status, text in refusals(site_url, http_port):
        before = runs()
        t.expect(f"{case}: refused with status {status}", engine_setup("--url", url), status)
        t.expect("... saying why", says(), f"ostrevin-engine-setup: {text}")
        t.expect("... and runs nothing", runs(), before)
        t.expect("... and leaves nothing on disk", leftovers(), [])
    t.expect("the plain http server was never asked", count_served(r"http GET"), 0)
    t.expect("nothing registered the runtime", runtime_version(), "")

    # ---- The set-up installs ----
    for code, answered in BOOTSTRAPPER_FAILURES:
        report.write_text("")
        t.expect(f"a bootstrapper that fails with {code}: the set-up answers {answered}",
                 engine_setup("--url", f"{site_url}/good.exe", env={"OSTREVIN_BOOTSTRAPPER_EXIT": str(code)}),
                 answered)
        t.expect("... and says so", says(),
                 f"ostrevin-engine-setup: the bootstrapper failed with exit code {code} (0x{code:08x})")
        t.expect("... after it ran once", runs(), 1)
        t.expect("... leaving nothing on disk", leftovers(), [])
    t.expect("the runtime is still missing", runtime_version(), "")
    report.write_text("")
    serve_at_built_in_address("good.exe")
    t.expect("a well signed bootstrapper from the built-in address: status 0", engine_setup(env=through_proxy), 0)
    t.expect("... fetched from the publisher's host", count_served(r"proxy CONNECT go\.microsoft\.com:443 "), 1)
    t.expect("... at its permanent link", count_served(r"https GET /fwlink/p/\?LinkId=2124703$"), 1)
    t.expect("... run silently, once", t.read(report).rstrip("\n"), RAN_SILENTLY)
    # No other program can place a library beside it: its folder's access
    # list gives full control to this user and the system and names no one
    # else (the entries sorted: wine keeps neither their order nor the mark
    # that the list is the folder's own).
    folder_lines = t.read(folder_report).splitlines()
    user_sid = ([m.group(1) for m in map(re.compile(r"^user=(S-[0-9-]*) ").match, folder_lines) if m] or [""])[-1]
    access = folder_lines[-1].rsplit(" access=", 1)[-1] if folder_lines else ""
    t.expect("... from a folder only this user and the system can change", sorted(re.findall(r"\([^)]*\)", access)),
             sorted([f"(A;OICI;FA;;;{user_sid})", "(A;OICI;FA;;;SY)"]))
    t.expect("... and the runtime counts as installed", runtime_version(), INSTALLED_RUNTIME)
    t.expect("... leaving nothing on disk", leftovers(), [])

    # ---- The installer ----
    payload = t.work / "payload"
    payload.mkdir()
    t.stripped(probe, payload / "ostrevin.exe")
    # The set-up the packages carry, stripped as it ships.
    packed_setup = t.stripped(setup, t.work / "ostrevin-engine-setup.exe")
    installer = t.work / "setup.exe"
    t.installer(payload, current, installer, "--engine-setup", packed_setup)

    def install(*args):
        """The installer's status; the set-up inside fetches through the proxy."""
        return t.wine(installer, *args, env=through_proxy, timeout=300)

    def uninstall(*command):
        t.wine(*command)
        if not t.eventually(lambda: not t.instdir.exists(), "the uninstall to finish"):
            raise SetUpError(f"the uninstall ({' '.join(map(str, command))}) did not finish")

    def count_runs(name, before, expected, status, log_before):
        ran = runs() - before
        t.expect(name, ran, expected)
        if ran != expected:
            note(f"the installer's status: {status}; what the servers saw:")
            for line in served[log_before:]:
                note(f"  {line}")

    remove_runtime()
    report.write_text("")
    t.expect("installing where the runtime is missing: status 0", install("/S"), 0)
    t.expect("... the program is installed", t.reg_value("DisplayVersion"), current)
    t.expect_true("... with its file", (t.instdir / "ostrevin.exe").is_file())
    t.expect("... the bootstrapper ran once", t.read(report).rstrip("\n"), RAN_SILENTLY)
    t.expect("... and the runtime is installed", runtime_version(), INSTALLED_RUNTIME)
    t.expect("... leaving nothing on disk", leftovers(), [])
    t.expect("installing again where the runtime is present: status 0", install("/S"), 0)
    t.expect("... the set-up does not run", runs(), 1)
    for machine, user, expected in INSTALLER_RUNTIMES:
        remove_runtime()
        register_runtime(MACHINE_RUNTIME_KEY, machine)
        register_runtime(RUNTIME_KEY, user)
        before, log_before = runs(), len(served)
        status = install("/S")
        count_runs(f"runtime version '{machine}' per machine, '{user}' per user: the set-up runs {expected} time(s)",
                   before, expected, status, log_before)
    remove_runtime()
    before = runs()
    t.expect("an update where the runtime has gone: status 0", install("/S", "/UPDATE"), 0)
    t.expect("... runs the set-up again", runs(), before + 1)
    t.expect("... and the runtime is back", runtime_version(), INSTALLED_RUNTIME)

    # A failing set-up (the address now serves an unsigned file) does not
    # stop the install, silent or passive; a passive one shows no message it
    # would wait on.
    serve_at_built_in_address("unsigned.exe")
    uninstall(t.instdir / "uninstall.exe", "/S")
    remove_runtime()
    for mode in ("/S", "/P"):
        before = runs()
        t.expect(f"a {mode} install whose engine set-up fails: status 0", install(mode), 0)
        t.expect("... the program is installed", t.reg_value("DisplayVersion"), current)
        t.expect_true("... with its file", (t.instdir / "ostrevin.exe").is_file())
        t.expect("... nothing ran", runs(), before)
        t.expect("... the runtime is still missing", runtime_version(), "")
        t.expect("... and nothing is left on disk", leftovers(), [])

    # ---- The Windows Installer package ----
    # The same rule in the package: the installed set-up runs, once the files
    # are in place, where neither key holds a version, and its failure leaves
    # the program installed.
    uninstall(t.instdir / "uninstall.exe", "/S")
    package = t.work / "package.msi"
    t.msi(payload, current, package, "--engine-setup", packed_setup)
    custom_actions = [line.split("\t") for line in t.run("msiinfo", "export", package, "CustomAction").splitlines()]
    t.expect("the package runs the set-up after its files are installed, ignoring its status",
             "\n".join(f"{row[1]} {row[2]}" for row in custom_actions if row[0] == "RunEngineSetup"),
             f"{18 + 64 + 1024} EngineSetupFile")

    def msi_install():
        """The package's status; the set-up inside fetches through the proxy."""
        return t.wine("msiexec", "/i", t.windows_path(package), "/quiet", env=through_proxy,
                      output=t.work / "msiexec.out", timeout=300)

    def msi_uninstall():
        uninstall("msiexec", "/x", t.windows_path(package), "/quiet")

    serve_at_built_in_address("good.exe")
    remove_runtime()
    before = runs()
    t.expect("the package installed where the runtime is missing: status 0", msi_install(), 0)
    t.expect("... the program is installed", t.entries(), [f"Ostrevin {current}"])
    t.expect_true("... with the engine set-up beside it",
                  (t.instdir / "ostrevin.exe").is_file() and (t.instdir / "ostrevin-engine-setup.exe").is_file())
    t.expect("... the bootstrapper ran once, silently", "\n".join(t.read(report).splitlines()[before:]),
             RAN_SILENTLY)
    t.expect("... and the runtime is installed", runtime_version(), INSTALLED_RUNTIME)
    t.expect("... leaving nothing on disk", leftovers(), [])
    msi_uninstall()
    for machine, user, expected in PACKAGE_RUNTIMES:
        remove_runtime()
        register_runtime(MACHINE_RUNTIME_KEY, machine)
        register_runtime(RUNTIME_KEY, user)
        before, log_before = runs(), len(served)
        status = msi_install()
        count_runs(f"the package where the runtime is '{machine}' per machine, '{user}' per user: the set-up runs "
                   f"{expected} time(s)", before, expected, status, log_before)
        msi_uninstall()
    serve_at_built_in_address("unsigned.exe")
    remove_runtime()
    before = runs()
    t.expect("the package whose engine set-up fails: status 0", msi_install(), 0)
    t.expect("... the program is installed", t.entries(), [f"Ostrevin {current}"])
    t.expect_true("... with its file", (t.instdir / "ostrevin.exe").is_file())
    t.expect("... nothing ran", runs(), before)
    t.expect("... the runtime is still missing", runtime_version(), "")
    t.expect("... and nothing is left on disk", leftovers(), [])
    msi_uninstall()
    t.expect("its uninstall runs no set-up", runs(), before)


if __name__ == "__main__":
    sys.exit(main("engine-setup-tests", checks, tools=("osslsigncode", "openssl", "wixl", "msiinfo")))
