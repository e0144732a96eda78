#!/usr/bin/env bash
# Builds the NSIS installer (packaging/windows/ostrevin.nsi) around a folder of
# files to install. The program file in it gets the package kind "nsis" (in a
# staging copy; the folder itself is not changed).
#
#   tools/release/build-installer.sh --payload DIR --version 0.1.10 --out FILE.exe
#       [--exe ostrevin.exe] [--name Ostrevin] [--identifier com.ostrevin.desktop]
#       [--icon FILE.ico]    (default: rendered from the brand's artwork)
#       --engine-setup FILE  the web engine's set-up (ostrevin-engine-setup.exe of
#                            the Windows build): installed beside the program (which
#                            offers it when it finds no engine at start) and run by
#                            the installer when the system lacks the engine
#       --without-engine-setup
#                            for test installers only: no engine set-up at all
#                            (also OSTREVIN_INSTALLER_ENGINE_SETUP=none)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

TOOL=build-installer KIND=nsis
TEST_BUILDS="test installers"
source "$ROOT/tools/release/package-options.sh"
command -v makensis >/dev/null || die "makensis is missing (tools/dev/install-deps.sh installs nsis)"
VERSION_NUMBERS=$VERSION.0
ENGINE_DEFINE=()
[ "$ENGINE_SETUP" = none ] || ENGINE_DEFINE=("-DENGINE_SETUP=ostrevin-engine-setup.exe")
stage_payload

# The install and uninstall lists name every file, so the uninstaller removes
# exactly what was installed and never a folder's other contents.
python3 - "$WORK/payload" "$WORK/files.nsh" "$WORK/unfiles.nsh" <<'PY'
import os, re, sys
root, files_out, unfiles_out = sys.argv[1:]
bad = re.compile(r'[<>:"|?*\x00-\x1f]')
def nsis(text):  # NSIS expands $; quotes cannot occur (refused above)
    return text.replace("$", "$$")
install, remove, dirs = [], [], []
for here, subdirs, names in os.walk(root):
    subdirs.sort()
    rel = os.path.relpath(here, root)
    win = "" if rel == "." else "\\" + rel.replace("/", "\\")
    if bad.search(rel if rel != "." else ""):
        sys.exit(f"build-installer: a folder name Windows cannot hold: {rel}")
    if rel != ".":
        dirs.append(win)
    install.append(f'SetOutPath "$INSTDIR{nsis(win)}"')
    for name in sorted(names):
        if bad.search(name) or name.lower() == "uninstall.exe":
            sys.exit(f"build-installer: a file name the installer cannot hold: {os.path.join(rel, name)}")
        source = os.path.abspath(os.path.join(here, name))
        install.append(f'File "/oname={nsis(name)}" "{nsis(source)}"')
        remove.append(f'Delete "$INSTDIR{nsis(win)}\\{nsis(name)}"')
for win in reversed(dirs):
    remove.append(f'RMDir "$INSTDIR{nsis(win)}"')
open(files_out, "w").write("\n".join(install) + "\n")
open(unfiles_out, "w").write("\n".join(remove) + "\n")
PY

mkdir -p -- "$(dirname -- "$OUT")"
makensis -V2 -INPUTCHARSET UTF8 \
  "-DNAME=$NAME" "-DIDENTIFIER=$IDENTIFIER" "-DEXE=$EXE" "-DVERSION=$VERSION" \
  "-DVERSION_NUMBERS=$VERSION_NUMBERS" "-DICON=$WORK/program.ico" "-DFILES=$WORK/files.nsh" \
  "-DUNFILES=$WORK/unfiles.nsh" "-DOUTFILE=$(realpath -m -- "$OUT")" "${ENGINE_DEFINE[@]}" \
  "$ROOT/packaging/windows/ostrevin.nsi" >&2
echo "build-installer: wrote $OUT ($NAME $VERSION)" >&2
