# Sourced by build-installer.sh and build-msi.sh: the options both take, checked
# the same way, and the staging folder both pack from. The caller sets TOOL
# (its name in messages), TEST_BUILDS (what it calls its test builds) and KIND
# (the package kind written into the program file) first, and documents the
# options in its header, which --help prints.
die() { echo "$TOOL: $*" >&2; exit 1; }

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
[[ $VERSION =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || die "--version must be MAJOR.MINOR.PATCH (got '$VERSION')"
VERSION_PARTS=("${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}")
[ -n "$OUT" ] || die "--out is required"
[[ $IDENTIFIER =~ ^[A-Za-z0-9._-]+$ ]] || die "--identifier may hold only letters, digits, '.', '_' and '-'"
[[ $NAME =~ ^[A-Za-z0-9\ ._-]+$ ]] || die "--name may hold only letters, digits, spaces, '.', '_' and '-'"
[ -z "$ICON" ] || [ -f "$ICON" ] || die "--icon names no file: $ICON"
# A released package must be able to bring the web engine the program needs.
[ -n "$ENGINE_SETUP" ] || die "--engine-setup FILE is required (the Windows build's ostrevin-engine-setup.exe; $TEST_BUILDS may say --without-engine-setup)"
if [ "$ENGINE_SETUP" != none ]; then
  [ -f "$ENGINE_SETUP" ] || die "--engine-setup: no such file: $ENGINE_SETUP"
  head -c 2 -- "$ENGINE_SETUP" | grep -q '^MZ$' || die "--engine-setup: not a Windows program: $ENGINE_SETUP"
  [ "$EXE" != ostrevin-engine-setup.exe ] || die "--exe cannot be the engine set-up's own name"
fi

# stage_payload: $WORK/payload, a copy of the payload with the package kind in
# its program file and the engine set-up beside it, and $WORK/program.ico.
# WORK is removed on exit.
stage_payload() {
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
  cp -a -- "$PAYLOAD" "$WORK/payload"
  python3 "$ROOT/tools/release/set-package-kind.py" "$WORK/payload/$EXE" "$KIND"
  [ "$ENGINE_SETUP" = none ] || cp -- "$ENGINE_SETUP" "$WORK/payload/ostrevin-engine-setup.exe"
  if [ -n "$ICON" ]; then
    cp -- "$ICON" "$WORK/program.ico"
  else
    "$ROOT/tools/release/make-icon.sh" "$WORK/program.ico"
  fi
}
