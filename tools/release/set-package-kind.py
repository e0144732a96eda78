#!/usr/bin/env python3
"""Writes the installer format into a built program file: the packaging step's
half of src/update/package_marker.hpp. The file must carry the marker exactly
once; it is changed in place (through a temporary copy and a rename).

    tools/release/set-package-kind.py FILE KIND      KIND: deb, rpm, appimage, msi or nsis
    tools/release/set-package-kind.py --show FILE    prints the kind the file carries
"""
import os
import sys
import tempfile

PREFIX = b"OSTREVIN-PACKAGE-KIND:"
FIELD = 16
KINDS = ("deb", "rpm", "appimage", "msi", "nsis")


def fail(message):
    print(f"set-package-kind: {message}", file=sys.stderr)
    sys.exit(1)


def find_field(data, path):
    first = data.find(PREFIX)
    if first < 0:
        fail(f"{path} carries no package-kind marker")
    if data.find(PREFIX, first + 1) >= 0:
        fail(f"{path} carries the package-kind marker more than once; not guessing which one counts")
    start = first + len(PREFIX)
    if start + FIELD > len(data):
        fail(f"{path} ends inside the package-kind marker")
    return start


def main(argv):
    if len(argv) == 3 and argv[1] == "--show":
        data = open(argv[2], "rb").read()
        start = find_field(data, argv[2])
        print(data[start:start + FIELD].split(b"\0", 1)[0].decode("ascii", "replace"))
        return
    if len(argv) != 3:
        fail("usage: set-package-kind.py FILE KIND | --show FILE")
    path, kind = argv[1], argv[2]
    if kind not in KINDS:
        fail(f"unknown package kind '{kind}' (one of {', '.join(KINDS)})")
    data = bytearray(open(path, "rb").read())
    start = find_field(data, path)
    data[start:start + FIELD] = kind.encode("ascii").ljust(FIELD, b"\0")
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".package-kind-")
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.chmod(temporary, os.stat(path).st_mode & 0o7777)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


if __name__ == "__main__":
    main(sys.argv)
