#!/usr/bin/env bash
# Builds the Windows Installer package (packaging/windows/ostrevin.wxs) with
# wixl around a folder of files to install. The program file in it gets the
# package kind "msi" (in a staging copy; the folder itself is not changed).
#
#   tools/release/build-msi.sh --payload DIR --version 0.1.10 --out FILE.msi
#       [--exe ostrevin.exe] [--name Ostrevin] [--identifier com.ostrevin.desktop]
#       [--icon FILE.ico]    (default: rendered from the brand's artwork)
#       --engine-setup FILE  the web engine's set-up (ostrevin-engine-setup.exe of
#                            the Windows build): installed beside the program and
#                            run by the package when the system lacks the engine
#       --without-engine-setup
#                            for test packages only: no engine set-up at all
#                            (also OSTREVIN_INSTALLER_ENGINE_SETUP=none)
#
# The upgrade code, which ties every version of the package together, is
# derived from the identifier: the same identifier always gives the same one.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

die() { echo "build-msi: $*" >&2; exit 1; }

PAYLOAD="" VERSION="" OUT="" EXE=ostrevin.exe NAME=Ostrevin IDENTIFIER=com.ostrevin.desktop ICON=""
ENGINE_SETUP=${OSTREVIN_INSTALLER_ENGINE_SETUP:-}
need_arg() { [ $# -ge 2 ] || die "$1 needs a value"; }
while [ $# -gt 0 ]; do
  case $1 in
    --payload) need_arg "$@"; PAYLOAD=$2; shift 2 ;;
    --version) need_arg "$@"; VERSION=$2; shift 2 ;;
    --out) need_arg "$@"; OUT=$2; shift 2 ;;
    --exe) need_arg "$@"; EXE=$2; shift 2 ;;
    --name) need_arg "$@"; NAME=$2; shift 2 ;;
    --identifier) need_arg "$@"; IDENTIFIER=$2; shift 2 ;;
    --icon) need_arg "$@"; ICON=$2; shift 2 ;;
    --engine-setup) need_arg "$@"; ENGINE_SETUP=$2; shift 2 ;;
    --without-engine-setup) ENGINE_SETUP=none; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done
[ -n "$PAYLOAD" ] && [ -d "$PAYLOAD" ] || die "--payload must name a folder"
[ -f "$PAYLOAD/$EXE" ] || die "the payload has no $EXE"
[[ $EXE =~ ^[A-Za-z0-9._-]+$ ]] || die "--exe must be a plain file name"
# Windows Installer compares major.minor.build with at most 255.255.65535.
[[ $VERSION =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || die "--version must be MAJOR.MINOR.PATCH (got '$VERSION')"
[ "${BASH_REMATCH[1]}" -le 255 ] && [ "${BASH_REMATCH[2]}" -le 255 ] && [ "${BASH_REMATCH[3]}" -lt 65535 ] \
  || die "--version $VERSION is beyond what Windows Installer can compare (255.255.65534)"
UPGRADE_BELOW=${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))
[ -n "$OUT" ] || die "--out is required"
[[ $IDENTIFIER =~ ^[A-Za-z0-9._-]+$ ]] || die "--identifier may hold only letters, digits, '.', '_' and '-'"
[[ $NAME =~ ^[A-Za-z0-9\ ._-]+$ ]] || die "--name may hold only letters, digits, spaces, '.', '_' and '-'"
command -v wixl >/dev/null || die "wixl is missing (tools/dev/install-deps.sh installs it)"
# A released package must be able to bring the web engine the program needs.
[ -n "$ENGINE_SETUP" ] || die "--engine-setup FILE is required (the Windows build's ostrevin-engine-setup.exe; test packages may say --without-engine-setup)"
if [ "$ENGINE_SETUP" != none ]; then
  [ -f "$ENGINE_SETUP" ] || die "--engine-setup: no such file: $ENGINE_SETUP"
  head -c 2 -- "$ENGINE_SETUP" | grep -q '^MZ$' || die "--engine-setup: not a Windows program: $ENGINE_SETUP"
  [ "$EXE" != ostrevin-engine-setup.exe ] || die "--exe cannot be the engine set-up's own name"
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp -a -- "$PAYLOAD" "$WORK/payload"
python3 "$ROOT/tools/release/set-package-kind.py" "$WORK/payload/$EXE" msi
ENGINE_DEFINE=no
if [ "$ENGINE_SETUP" != none ]; then
  cp -- "$ENGINE_SETUP" "$WORK/payload/ostrevin-engine-setup.exe"
  ENGINE_DEFINE=yes
fi
# wixl finds files only by paths relative to where it runs.
if [ -n "$ICON" ]; then
  [ -f "$ICON" ] || die "--icon names no file: $ICON"
  cp -- "$ICON" "$WORK/program.ico"
else
  "$ROOT/tools/release/make-icon.sh" "$WORK/program.ico"
fi
UPGRADE_CODE=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.NAMESPACE_DNS, sys.argv[1])).upper())' \
  "msi-upgrade.$IDENTIFIER")

# The file list: one component per folder, kept by a value under the user's
# key (per-user components are not kept by files in the profile), each
# folder removed on uninstall when it is empty. Component codes follow from
# the upgrade code and the folder, so they stay the same from version to
# version.
python3 - "$WORK/payload" "$EXE" "$NAME" "$UPGRADE_CODE" "$WORK/files.wxs" <<'PY'
import os, re, sys, uuid
from xml.sax.saxutils import quoteattr
root, exe, name, upgrade_code, out = sys.argv[1:]
bad = re.compile(r'[<>:"|?*\x00-\x1f]')
namespace = uuid.UUID(upgrade_code)
lines = ['<?xml version="1.0" encoding="utf-8"?>',
         '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">', '  <Fragment>']
components = []
count = 0
def folder(path, rel, indent, directory_id):
    global count
    names = sorted(os.listdir(path))
    files = [n for n in names if not os.path.isdir(os.path.join(path, n))]
    subdirs = [n for n in names if os.path.isdir(os.path.join(path, n))]
    pad = " " * indent
    count += 1
    component = f"Files{count}"
    components.append(component)
    guid = str(uuid.uuid5(namespace, "folder:" + rel)).upper()
    lines.append(f'{pad}<Component Id="{component}" Guid="{guid}">')
    for n in files:
        if bad.search(n):
            sys.exit(f"build-msi: a file name Windows cannot hold: {os.path.join(rel, n)}")
        if rel == "" and n == exe:
            file_id = "ProgramFile"
        elif rel == "" and n == "ostrevin-engine-setup.exe":
            file_id = "EngineSetupFile"  # the package runs it (ostrevin.wxs)
        else:
            file_id = f"File{count}_{files.index(n)}"
        lines.append(f'{pad}  <File Id="{file_id}" Name={quoteattr(n)} Source={quoteattr(os.path.relpath(os.path.join(path, n), os.path.dirname(root)))}/>')
    key = quoteattr(f"Software\\ostrevin\\{name}\\Installed")
    lines.append(f'{pad}  <RegistryValue Root="HKCU" Key={key} Name={quoteattr("files:" + rel)} Type="integer" Value="1" KeyPath="yes"/>')
    lines.append(f'{pad}  <RemoveFolder Id="Remove{component}" On="uninstall"/>')
    lines.append(f'{pad}</Component>')
    for n in subdirs:
        if bad.search(n):
            sys.exit(f"build-msi: a folder name Windows cannot hold: {os.path.join(rel, n)}")
        sub_id = f"Folder{count + 1}"
        lines.append(f'{pad}<Directory Id="{sub_id}" Name={quoteattr(n)}>')
        folder(os.path.join(path, n), f"{rel}\\{n}" if rel else n, indent + 2, sub_id)
        lines.append(f'{pad}</Directory>')
lines.append('    <DirectoryRef Id="INSTALLDIR">')
folder(root, "", 6, "INSTALLDIR")
lines.append('    </DirectoryRef>')
lines.append('    <ComponentGroup Id="PayloadFiles">')
lines += [f'      <ComponentRef Id="{c}"/>' for c in components]
lines += ['    </ComponentGroup>', '  </Fragment>', '</Wix>']
open(out, "w").write("\n".join(lines) + "\n")
PY

mkdir -p -- "$(dirname -- "$OUT")"
# wixl reports properties it does not know as warnings; any other message is
# worth reading, so its output goes to the caller.
OUT=$(realpath -m -- "$OUT")
(cd "$WORK" && wixl --arch x64 -o package.msi \
  -D "Name=$NAME" -D "Identifier=$IDENTIFIER" -D "Version=$VERSION" -D "UpgradeCode=$UPGRADE_CODE" \
  -D "UpgradeBelow=$UPGRADE_BELOW" -D "Icon=program.ico" -D "EngineSetup=$ENGINE_DEFINE" \
  "$ROOT/packaging/windows/ostrevin.wxs" files.wxs) >&2 || die "wixl could not build the package"
cp -- "$WORK/package.msi" "$OUT.tmp" && mv -- "$OUT.tmp" "$OUT"
echo "build-msi: wrote $OUT ($NAME $VERSION)" >&2
