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

TOOL=build-msi KIND=msi
TEST_BUILDS="test packages"
source "$ROOT/tools/release/package-options.sh"
# Windows Installer compares major.minor.build with at most 255.255.65535.
[ "${VERSION_PARTS[0]}" -le 255 ] && [ "${VERSION_PARTS[1]}" -le 255 ] && [ "${VERSION_PARTS[2]}" -lt 65535 ] \
  || die "--version $VERSION is beyond what Windows Installer can compare (255.255.65534)"
UPGRADE_BELOW=${VERSION_PARTS[0]}.${VERSION_PARTS[1]}.$((VERSION_PARTS[2] + 1))
command -v wixl >/dev/null || die "wixl is missing (tools/dev/install-deps.sh installs it)"
ENGINE_DEFINE=no
[ "$ENGINE_SETUP" = none ] || ENGINE_DEFINE=yes
# wixl finds files only by paths relative to where it runs: the payload and
# the icon are staged side by side.
stage_payload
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
