#!/usr/bin/env bash
# Builds the Debian package from a clean build directory with the release
# preset, signs it with minisign and writes the update manifest that the
# service publishes as /desktop/latest.json. Everything to publish ends up in
# one folder:
#
#   OUT/latest.json                      -> <origin>/desktop/latest.json
#   OUT/ostrevin_<version>_<arch>.deb    -> <base-url>ostrevin_<version>_<arch>.deb
#   OUT/ostrevin_<version>_<arch>.deb.minisig   (for people who check by hand)
#
# Usage:
#   tools/release/release.sh --key ~/keys/ostrevin.key --pubkey-file ~/keys/ostrevin.pub \
#                    --notes-file notes.txt [--base-url URL] [--out DIR]
#
# Options:
#   --key FILE          minisign secret key (or $OSTREVIN_MINISIGN_KEY). Never keep it
#                       in the repository. minisign asks for its password on the
#                       terminal unless the key has none.
#   --pubkey-file FILE  the matching minisign public-key file; the build embeds it.
#                       Without it, $OSTREVIN_UPDATER_PUBKEY (Base64 of that file).
#   --notes TEXT | --notes-file FILE
#                       release notes shown to users (optional)
#   --base-url URL      where the package will be downloaded from; the file name is
#                       appended. Default: <service origin>/desktop/
#   --out DIR           output folder (default: dist)
#   --build-dir DIR     build directory, emptied first (default: build-release)
#   --date RFC3339      publication date (default: now, UTC)
#   --artifact FILE     sign this existing file instead of building the package
#                       (re-publishing a built package, or a quick test run);
#                       --version is then required unless FILE is a .deb
#   --version V         version of --artifact
#   --allow-test-build  sign a development build (automation on or an extra
#                       certificate authority) all the same: only for the
#                       throw-away releases of tests/e2e/deb_update.py and
#                       tests/wine/handoff.py
#   --windows           the Windows release instead: the NSIS installer (.exe),
#                       announced under windows-x86_64-nsis and windows-x86_64,
#                       and the Windows Installer package (.msi), under
#                       windows-x86_64-msi. Without --artifact, both are built
#                       by tools/release/build-installers.sh in --build-dir
#                       (default build-release-windows, configured as a release
#                       build with the public key) and announced in one
#                       manifest; --artifact signs one installer built before.
#   --checked-on-windows "WHO, WHEN, WHICH WINDOWS"
#                       required for a Windows release (unless
#                       --allow-test-build): the program in these installers was
#                       checked on a real Windows machine (README, "Windows
#                       build": install, start, sign in, play in both modes,
#                       return, update, uninstall), by whom, when and on which
#                       Windows version. Recorded in OUT/release-checks.log.
#
# Only release builds are published: the script refuses a build configured
# with OSTREVIN_AUTOMATION=ON or an OSTREVIN_EXTRA_CA_FILE, and a package whose
# program says it is one (every program carries its OSTREVIN_BUILD_TRUST mark).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD

die() { echo "release: $*" >&2; exit 1; }

KEY=${OSTREVIN_MINISIGN_KEY:-}
PUBKEY_B64=${OSTREVIN_UPDATER_PUBKEY:-}
PUBKEY_FILE=""
NOTES=""
NOTES_SET=0
BASE_URL=""
OUT=dist
BUILD_DIR=build-release
PUB_DATE=""
ARTIFACT=""
VERSION=""
ALLOW_TEST_BUILD=0
WINDOWS=0
CHECKED_ON_WINDOWS=""
BUILD_DIR_SET=0

need_arg() { [ $# -ge 2 ] || die "$1 needs a value"; }
while [ $# -gt 0 ]; do
  case $1 in
    --key) need_arg "$@"; KEY=$2; shift 2 ;;
    --pubkey-file) need_arg "$@"; PUBKEY_FILE=$2; shift 2 ;;
    --notes) need_arg "$@"; NOTES=$2; NOTES_SET=1; shift 2 ;;
    --notes-file) need_arg "$@"; [ -f "$2" ] || die "notes file not found: $2"
                  NOTES=$(cat -- "$2"); NOTES_SET=1; shift 2 ;;
    --base-url) need_arg "$@"; BASE_URL=$2; shift 2 ;;
    --out) need_arg "$@"; OUT=$2; shift 2 ;;
    --build-dir) need_arg "$@"; BUILD_DIR=$2; BUILD_DIR_SET=1; shift 2 ;;
    --date) need_arg "$@"; PUB_DATE=$2; shift 2 ;;
    --artifact) need_arg "$@"; ARTIFACT=$2; shift 2 ;;
    --version) need_arg "$@"; VERSION=$2; shift 2 ;;
    --allow-test-build) ALLOW_TEST_BUILD=1; shift ;;
    --windows) WINDOWS=1; shift ;;
    --checked-on-windows) need_arg "$@"; CHECKED_ON_WINDOWS=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

# ---- Windows ----
# wine proves the installers, the updater's hand-off and the program against
# a stand-in engine; only a real Windows machine with the real engine shows
# that the program works. A Windows release says who checked it there.
if [ "$WINDOWS" = 1 ]; then
  if [ -n "$CHECKED_ON_WINDOWS" ]; then
    IFS=, read -r -a check_parts <<<"$CHECKED_ON_WINDOWS"
    [ ${#check_parts[@]} -ge 3 ] && [ -n "${check_parts[0]// /}" ] && [ -n "${check_parts[1]// /}" ] &&
      [ -n "${check_parts[2]// /}" ] && [[ $CHECKED_ON_WINDOWS != *$'\n'* ]] \
      || die "--checked-on-windows says who checked the program, when and on which Windows, separated by commas (e.g. \"Ana Silva, 2026-01-30, Windows 11 23H2\"); got '$CHECKED_ON_WINDOWS'"
  elif [ $ALLOW_TEST_BUILD -eq 1 ]; then
    echo "release: WARNING: this Windows program was not checked on a real Windows machine; signed only because of --allow-test-build. Never publish it." >&2
  else
    die "no Windows release without a check on a real Windows machine: wine proves the installers and the program only against a stand-in engine. Check the program as the README's \"Windows build\" lists it (install, start, sign in, play in both modes, return, update, uninstall), then pass --checked-on-windows \"who, when, which Windows version\"."
  fi
  [ -n "$ARTIFACT" ] || [ $BUILD_DIR_SET -eq 1 ] || BUILD_DIR=build-release-windows
elif [ -n "$CHECKED_ON_WINDOWS" ]; then
  die "--checked-on-windows goes with --windows"
fi

for tool in minisign jq base64 dpkg; do
  command -v "$tool" >/dev/null || die "$tool is missing (tools/dev/install-deps.sh installs it)"
done

# ---- Keys ----
[ -n "$KEY" ] || die "no signing key: pass --key FILE or set OSTREVIN_MINISIGN_KEY"
[ -f "$KEY" ] && [ -r "$KEY" ] || die "signing key not readable: $KEY"
# A secret key inside the working tree is one `git add` away from being
# published; only the development key lives there, on purpose.
case $(realpath -- "$KEY") in
  "$ROOT/tools/dev/dev-keys/updater.key") ;;
  "$ROOT"/*) die "keep the secret key outside the repository (got $KEY)" ;;
esac
if [ -n "$PUBKEY_FILE" ]; then
  [ -f "$PUBKEY_FILE" ] || die "public-key file not found: $PUBKEY_FILE"
  PUBKEY_B64=$(base64 -w0 < "$PUBKEY_FILE")
fi
[ -n "$PUBKEY_B64" ] || die "no public key: pass --pubkey-file FILE or set OSTREVIN_UPDATER_PUBKEY"
[[ $PUBKEY_B64 =~ ^[A-Za-z0-9+/]+=*$ ]] || die "the public key is not Base64 text"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
base64 -d <<<"$PUBKEY_B64" > "$WORK/updater.pub" 2>/dev/null || die "the public key is not valid Base64"

if [ -n "$PUB_DATE" ]; then
  [[ $PUB_DATE =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})$ ]] \
    || die "--date must be an RFC 3339 date-time such as 2025-01-31T18:00:00Z"
else
  PUB_DATE=$(date -u +%Y-%m-%dT%H:%M:%SZ)
fi

# ---- Only release builds ----
# A development build trusts an authority only its developer holds, or lets
# any local program drive its windows: never something to ship.
refuse_development() {  # <what> <reason>
  if [ $ALLOW_TEST_BUILD -eq 1 ]; then
    echo "release: WARNING: $1 is a development build ($2); signed only because of --allow-test-build. Never publish it." >&2
    return
  fi
  die "refusing to publish $1: it is a development build ($2). Releases are built with OSTREVIN_AUTOMATION=OFF and no OSTREVIN_EXTRA_CA_FILE (the release preset)."
}
# The OSTREVIN_BUILD_TRUST mark a program carries ("release", or
# "development (…)"), or nothing.
build_trust_of() {
  { LC_ALL=C grep -a -o 'OSTREVIN_BUILD_TRUST=[a-z][ -~]*' -- "$1" || true; } | head -n1 | cut -d= -f2-
}
check_package_program() {  # <.deb>
  local package program trust
  package=$(dpkg-deb -f "$1" Package)
  program=$WORK/program
  dpkg-deb --fsys-tarfile "$1" | tar -xOf - "./usr/bin/$package" > "$program" 2>/dev/null \
    || die "refusing to publish $1: it holds no program /usr/bin/$package, so there is no telling how it was built"
  trust=$(build_trust_of "$program")
  [ -n "$trust" ] || die "refusing to publish $1: its program carries no OSTREVIN_BUILD_TRUST mark, so there is no telling how it was built"
  [ "$trust" = release ] || refuse_development "$1" "$trust"
}

# ---- The file to publish ----
ORIGIN=""
WINDOWS_BUILT=()
if [ -z "$ARTIFACT" ] && [ "$WINDOWS" = 1 ]; then
  [ -z "$VERSION" ] || die "--version only goes with --artifact (a built installer takes the project's version)"
  if [ -e "$BUILD_DIR" ] && [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    die "$BUILD_DIR exists and is not a build directory"
  fi
  echo "release: building the Windows program and its installers in $BUILD_DIR" >&2
  tools/release/build-installers.sh --build-dir "$BUILD_DIR" -- -DCMAKE_BUILD_TYPE=Release \
    -DOSTREVIN_BUILD_TESTS=OFF -DOSTREVIN_UPDATER_PUBKEY="$PUBKEY_B64" >/dev/null
  automation=$(sed -n 's/^OSTREVIN_AUTOMATION:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
  extra_ca=$(sed -n 's/^OSTREVIN_EXTRA_CA_FILE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
  case $automation in ON|on|TRUE|true|1|YES|yes) refuse_development "$BUILD_DIR" "OSTREVIN_AUTOMATION=$automation" ;; esac
  [ -z "$extra_ca" ] || refuse_development "$BUILD_DIR" "OSTREVIN_EXTRA_CA_FILE=$extra_ca"
  # The installers compress the program; its mark is read from the file they carry.
  trust=$(build_trust_of "$BUILD_DIR/installers/payload/ostrevin.exe")
  [ -n "$trust" ] || die "refusing to publish: $BUILD_DIR's ostrevin.exe carries no OSTREVIN_BUILD_TRUST mark"
  [ "$trust" = release ] || refuse_development "$BUILD_DIR/ostrevin.exe" "$trust"
  VERSION=$(sed -nE 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
  WINDOWS_BUILT=("$BUILD_DIR/installers/Ostrevin-$VERSION-setup.exe" "$BUILD_DIR/installers/Ostrevin-$VERSION.msi")
  ARTIFACT=${WINDOWS_BUILT[0]}
  ORIGIN=$(sed -n 's/^OSTREVIN_SERVICE_ORIGIN:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
elif [ -z "$ARTIFACT" ]; then
  [ -z "$VERSION" ] || die "--version only goes with --artifact (a built package takes the project's version)"
  if [ -e "$BUILD_DIR" ]; then
    [ -f "$BUILD_DIR/CMakeCache.txt" ] || die "$BUILD_DIR exists and is not a build directory; not emptying it"
    rm -rf -- "$BUILD_DIR"
  fi
  echo "release: configuring $BUILD_DIR (preset release)" >&2
  cmake --preset release -B "$BUILD_DIR" -DOSTREVIN_UPDATER_PUBKEY="$PUBKEY_B64" >&2
  automation=$(sed -n 's/^OSTREVIN_AUTOMATION:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
  extra_ca=$(sed -n 's/^OSTREVIN_EXTRA_CA_FILE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
  case $automation in ON|on|TRUE|true|1|YES|yes) refuse_development "$BUILD_DIR" "OSTREVIN_AUTOMATION=$automation" ;; esac
  [ -z "$extra_ca" ] || refuse_development "$BUILD_DIR" "OSTREVIN_EXTRA_CA_FILE=$extra_ca"
  echo "release: building" >&2
  cmake --build "$BUILD_DIR" -j2 >&2
  echo "release: packaging" >&2
  (cd "$BUILD_DIR" && cpack -G DEB -B "$PWD/package") >&2
  shopt -s nullglob
  debs=("$BUILD_DIR"/package/*.deb)
  shopt -u nullglob
  [ ${#debs[@]} -eq 1 ] || die "expected one package in $BUILD_DIR/package, found ${#debs[@]}"
  ARTIFACT=${debs[0]}
  ORIGIN=$(sed -n 's/^OSTREVIN_SERVICE_ORIGIN:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
else
  [ -f "$ARTIFACT" ] || die "artifact not found: $ARTIFACT"
fi

ARCH_DEB=""
if dpkg-deb -f "$ARTIFACT" Package >/dev/null 2>&1; then
  check_package_program "$ARTIFACT"
  deb_version=$(dpkg-deb -f "$ARTIFACT" Version)
  ARCH_DEB=$(dpkg-deb -f "$ARTIFACT" Architecture)
  if [ -n "$VERSION" ] && [ "$VERSION" != "$deb_version" ]; then
    die "--version $VERSION differs from the package's version $deb_version"
  fi
  VERSION=$deb_version
fi
[ -n "$VERSION" ] || die "--version is required for an artifact that is not a Debian package"
if [ -z "$ARCH_DEB" ]; then
  # Other files (an AppImage, say) are refused when the mark can be read
  # from them and says development.
  trust=$(build_trust_of "$ARTIFACT")
  [ -z "$trust" ] || [ "$trust" = release ] || refuse_development "$ARTIFACT" "$trust"
fi
# What the updater accepts: a semantic version (optionally with leading v's).
[[ $VERSION =~ ^v*(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]] \
  || die "version '$VERSION' is not a semantic version; the updater would refuse the manifest"

# The updater names architectures as Rust-style target names; Debian has its own.
[ -n "$ARCH_DEB" ] || ARCH_DEB=$(dpkg --print-architecture)
case $ARCH_DEB in
  amd64) ARCH=x86_64 ;;
  i386) ARCH=x86 ;;
  arm64) ARCH=aarch64 ;;
  armhf|armel) ARCH=arm ;;
  *) die "no updater platform name for the Debian architecture '$ARCH_DEB'" ;;
esac
# The manifest's keys, per file: the installer's own first, then the plain
# platform.
platform_keys() {  # <file>: its keys, one a line
  if [ "$WINDOWS" = 1 ]; then
    # The Windows program is built for 64-bit x86 only; the installer says by
    # its extension which kind of install it updates. Only the program's own
    # kind, the NSIS installer, also takes the plain platform key: an
    # NSIS-installed program falls back to that key when its own is missing,
    # and a package of the other kind would install a second copy beside it.
    case ${1,,} in
      *.msi) echo windows-x86_64-msi ;;
      *) printf '%s\n' windows-x86_64-nsis windows-x86_64 ;;
    esac
  else
    printf '%s\n' "linux-$ARCH-deb" "linux-$ARCH"
  fi
}
FILES=("$ARTIFACT")
[ ${#WINDOWS_BUILT[@]} -eq 0 ] || FILES=("${WINDOWS_BUILT[@]}")

if [ -z "$BASE_URL" ]; then
  [ -n "$ORIGIN" ] || die "--base-url is required with --artifact"
  BASE_URL=$ORIGIN/desktop/
fi
[[ $BASE_URL =~ ^https://[^/?#]+(/[^?#]*)?$ ]] || die "--base-url must be an https:// URL without query: $BASE_URL"
[[ $BASE_URL == */ ]] || BASE_URL=$BASE_URL/

# ---- Sign ----
# Signed and checked in a scratch folder first, so a failure leaves nothing
# half-published in the output folder.
ENTRIES='{}'
NAMES=()
for file in "${FILES[@]}"; do
  [ -f "$file" ] || die "artifact not found: $file"
  NAME=$(basename -- "$file")
  URL=$BASE_URL$NAME
  cp -- "$file" "$WORK/$NAME"
  # The version field lets the updater prove that the manifest announces the
  # version this file was signed for.
  COMMENT=$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$NAME" "$VERSION")
  echo "release: signing $NAME with $KEY" >&2
  minisign -S -s "$KEY" -m "$WORK/$NAME" -x "$WORK/$NAME.minisig" -t "$COMMENT" >&2 || die "minisign could not sign"
  minisign -V -q -p "$WORK/updater.pub" -m "$WORK/$NAME" -x "$WORK/$NAME.minisig" >/dev/null 2>&1 \
    || die "the signature does not verify with the public key the program carries: the secret key and the public key do not belong together"
  SIGNATURE=$(base64 -w0 < "$WORK/$NAME.minisig")
  while read -r key; do
    ENTRIES=$(jq -c --arg key "$key" --arg url "$URL" --arg sig "$SIGNATURE" '. + {($key): {url: $url, signature: $sig}}' \
      <<<"$ENTRIES")
  done < <(platform_keys "$NAME")
  NAMES+=("$NAME")
done

mkdir -p -- "$OUT"
for NAME in "${NAMES[@]}"; do
  cp -- "$WORK/$NAME" "$OUT/$NAME.tmp" && mv -- "$OUT/$NAME.tmp" "$OUT/$NAME"
  cp -- "$WORK/$NAME.minisig" "$OUT/$NAME.minisig"
done

# ---- Manifest ----
MANIFEST=$OUT/latest.json
jq -n --arg version "$VERSION" --arg date "$PUB_DATE" --argjson platforms "$ENTRIES" \
      --arg notes "$NOTES" --argjson has_notes "$NOTES_SET" '
  {version: $version}
  + (if $has_notes == 1 then {notes: $notes} else {} end)
  + {pub_date: $date, platforms: $platforms}
' > "$MANIFEST.tmp"
mv -- "$MANIFEST.tmp" "$MANIFEST"

# Who checked a Windows release on real Windows, kept beside what it covers.
if [ -n "$CHECKED_ON_WINDOWS" ]; then
  printf '%s version %s (%s): checked on a real Windows machine by %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
    "$VERSION" "${NAMES[*]}" "$CHECKED_ON_WINDOWS" >> "$OUT/release-checks.log"
  echo "release: the Windows check is recorded in $OUT/release-checks.log" >&2
fi

echo "release: wrote $MANIFEST for version $VERSION (${NAMES[*]}; keys $(jq -r 'keys | join(", ")' <<<"$ENTRIES"))" >&2
for NAME in "${NAMES[@]}"; do
  echo "release: publish $NAME at $BASE_URL$NAME" >&2
done
echo "release: publish $OUT/latest.json as <origin>/desktop/latest.json" >&2
