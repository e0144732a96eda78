#!/usr/bin/env bash
# Builds the Windows program and both its installers into one folder:
#
#   BUILD_DIR/installers/Ostrevin-<version>-setup.exe   the NSIS installer
#   BUILD_DIR/installers/Ostrevin-<version>.msi         the Windows Installer package
#
# Both carry what BUILD_DIR/installers/payload holds: ostrevin.exe (stripped),
# WebView2Loader.dll beside it with its licence (WebView2Loader-LICENSE.txt),
# and ostrevin-engine-setup.exe (stripped), which they run when the system has
# no web engine and which the program offers when it finds none at start.
#
#   tools/release/build-installers.sh [--build-dir DIR] [-- CMAKE-ARGUMENTS…]
#
# DIR (default build-windows, or OSTREVIN_WINDOWS_BUILD_DIR) is configured with
# cmake/mingw-w64.cmake and the libraries of tools/dev/windows-deps.sh when it is
# not a build folder yet (the CMake arguments go to that configuration), then
# the program and the engine set-up are built in it. Prints the folder last.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
die() { echo "build-installers: $*" >&2; exit 1; }

BUILD_DIR=${OSTREVIN_WINDOWS_BUILD_DIR:-build-windows}
CMAKE_ARGS=()
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) [ $# -ge 2 ] || die "--build-dir needs a value"; BUILD_DIR=$2; shift 2 ;;
    --) shift; CMAKE_ARGS=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done
cd "$ROOT"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  [ ! -e "$BUILD_DIR" ] || [ -z "$(ls -A -- "$BUILD_DIR")" ] || die "$BUILD_DIR exists and is not a build folder"
  DEPS=$(tools/dev/windows-deps.sh | tail -n1)
  cmake --preset windows -B "$BUILD_DIR" -DCMAKE_PREFIX_PATH="$DEPS" "${CMAKE_ARGS[@]}" >&2
elif [ ${#CMAKE_ARGS[@]} -gt 0 ]; then
  cmake "$BUILD_DIR" "${CMAKE_ARGS[@]}" >&2
fi
grep -q '^CMAKE_TOOLCHAIN_FILE:.*mingw-w64.cmake$' "$BUILD_DIR/CMakeCache.txt" \
  || die "$BUILD_DIR is not a Windows build (no cmake/mingw-w64.cmake)"
cmake --build "$BUILD_DIR" -j${OSTREVIN_JOBS:-2} --target ostrevin ostrevin_engine_setup >&2
# The toolchain's own strip, as CMake found it.
STRIP=$(sed -nE 's/^CMAKE_STRIP:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
[ -n "$STRIP" ] && command -v "$STRIP" >/dev/null || die "the build in $BUILD_DIR has no strip (tools/dev/install-deps.sh installs mingw-w64)"

VERSION=$(sed -nE 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
[[ $VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "cannot read the project's version from $BUILD_DIR"
OUT=$BUILD_DIR/installers
PAYLOAD=$OUT/payload
for file in ostrevin.exe WebView2Loader.dll WebView2Loader-LICENSE.txt ostrevin-engine-setup.exe; do
  [ -f "$BUILD_DIR/$file" ] || die "the build made no $BUILD_DIR/$file"
done
rm -rf -- "$OUT"
mkdir -p -- "$PAYLOAD"
# What ships: the program without its debug information, the SDK's loader and
# its notice as the SDK has them.
"$STRIP" -o "$PAYLOAD/ostrevin.exe" "$BUILD_DIR/ostrevin.exe"
cp -- "$BUILD_DIR/WebView2Loader.dll" "$BUILD_DIR/WebView2Loader-LICENSE.txt" "$PAYLOAD/"
SETUP=$OUT/ostrevin-engine-setup.exe
"$STRIP" -o "$SETUP" "$BUILD_DIR/ostrevin-engine-setup.exe"

tools/release/build-installer.sh --payload "$PAYLOAD" --version "$VERSION" --engine-setup "$SETUP" \
  --out "$OUT/Ostrevin-$VERSION-setup.exe"
tools/release/build-msi.sh --payload "$PAYLOAD" --version "$VERSION" --engine-setup "$SETUP" \
  --out "$OUT/Ostrevin-$VERSION.msi"
echo "build-installers: $OUT/Ostrevin-$VERSION-setup.exe and $OUT/Ostrevin-$VERSION.msi" >&2
realpath -- "$OUT"
