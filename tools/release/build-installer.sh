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

die() { echo "build-installer: $*" >&2; exit 1; }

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
[[ $VERSION =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || die "--version must be MAJOR.MINOR.PATCH (got '$VERSION')"
VERSION_NUMBERS=$VERSION.0
[ -n "$OUT" ] || die "--out is required"
[[ $IDENTIFIER =~ ^[A-Za-z0-9._-]+$ ]] || die "--identifier may hold only letters, digits, '.', '_' and '-'"
[[ $NAME =~ ^[A-Za-z0-9\ ._-]+$ ]] || die "--name may hold only letters, digits, spaces, '.', '_' and '-'"
command -v makensis >/dev/null || die "makensis is missing (tools/dev/install-deps.sh installs nsis)"
# A released installer must be able to bring the web engine the program needs.
[ -n "$ENGINE_SETUP" ] || die "--engine-setup FILE is required (the Windows build's ostrevin-engine-setup.exe; test installers may say --without-engine-setup)"
ENGINE_DEFINE=()
if [ "$ENGINE_SETUP" != none ]; then
  [ -f "$ENGINE_SETUP" ] || die "--engine-setup: no such file: $ENGINE_SETUP"
  head -c 2 -- "$ENGINE_SETUP" | grep -q '^MZ$' || die "--engine-setup: not a Windows program: $ENGINE_SETUP"
  ENGINE_SETUP=$(realpath -- "$ENGINE_SETUP")
  [[ $ENGINE_SETUP != *'"'* ]] || die "--engine-setup: a path with a double quote cannot be packed: $ENGINE_SETUP"
  [ "$EXE" != ostrevin-engine-setup.exe ] || die "--exe cannot be the engine set-up's own name"
  ENGINE_DEFINE=("-DENGINE_SETUP=ostrevin-engine-setup.exe")
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp -a -- "$PAYLOAD" "$WORK/payload"
python3 "$ROOT/tools/release/set-package-kind.py" "$WORK/payload/$EXE" nsis
[ "$ENGINE_SETUP" = none ] || cp -- "$ENGINE_SETUP" "$WORK/payload/ostrevin-engine-setup.exe"
if [ -z "$ICON" ]; then
  ICON=$WORK/ostrevin.ico
  "$ROOT/tools/release/make-icon.sh" "$ICON"
fi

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
  "-DVERSION_NUMBERS=$VERSION_NUMBERS" "-DICON=$ICON" "-DFILES=$WORK/files.nsh" \
  "-DUNFILES=$WORK/unfiles.nsh" "-DOUTFILE=$(realpath -m -- "$OUT")" "${ENGINE_DEFINE[@]}" \
  "$ROOT/packaging/windows/ostrevin.nsi" >&2
echo "build-installer: wrote $OUT ($NAME $VERSION)" >&2
