#!/usr/bin/env python3
"""Makes signatures with the real minisign command for test runs that cannot
start it themselves (the Windows tests, which run under wine): the keys
"maker" and "other", the file the signature tests sign, and one signature
per key, algorithm (p: prehashed, l: legacy) and trusted comment (in hex;
empty for minisign's default), as tests/support/update_fixtures.hpp
looks them up.

    tests/support/minisign_material.py FOLDER
"""
import pathlib
import subprocess
import sys


def minisign(*args):
    subprocess.run(["minisign", *args], check=True, stdout=subprocess.DEVNULL)


def main(folder):
    out = pathlib.Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    for stale in [*out.glob("*.minisig"), *out.glob("*.pub"), *out.glob("*.key")]:
        stale.unlink()
    (out / "setup.exe").write_bytes(b"MZ installer body\n" + b"x" * 5000)
    for key in ("maker", "other"):
        minisign("-G", "-W", "-f", "-p", out / f"{key}.pub", "-s", out / f"{key}.key")
    for key, algorithm, comment in (
        ("maker", "p", ""),
        ("maker", "l", ""),
        ("maker", "p", "version:0.2.0"),
        ("other", "p", ""),
        ("maker", "p", "timestamp:1700000000\tversion:0.2.0\tfile:setup.exe"),
    ):
        signature = out / f"{key}.{algorithm}.{comment.encode().hex()}.minisig"
        minisign("-S", "-s", out / f"{key}.key", "-m", out / "setup.exe", "-x", signature,
                 *(["-t", comment] if comment else []), *(["-l"] if algorithm == "l" else []))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    sys.exit(main(sys.argv[1]))
