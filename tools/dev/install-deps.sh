#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 (idempotent).
set -euo pipefail
cd "$(dirname "$0")/../.."

PACKAGES=(
  build-essential cmake pkg-config git ca-certificates
  libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev libcurl4-openssl-dev
  libsodium-dev libarchive-dev libbrotli-dev nlohmann-json3-dev libssl-dev libsqlite3-dev
  libcpp-httplib-dev zlib1g-dev libegl-dev
  libgtest-dev libgmock-dev googletest
  minisign openssl python3 jq curl bc
  dpkg-dev desktop-file-utils appstream
  xvfb xauth x11-utils xdotool openbox dbus dbus-x11 gnome-keyring libglib2.0-bin iproute2
  webkit2gtk-driver chromium
  libx11-dev libxtst-dev libxdamage-dev
  bubblewrap xdg-dbus-proxy
  weston
  pkexec
  clang-14 libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 autoconf automake libtool
  librsvg2-bin imagemagick optipng
  nsis wixl msitools
  osslsigncode
  nodejs npm
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine's own Node.js may come from outside Debian; keep it if it is there.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
missing=(${missing[@]+"${missing[@]}"})
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi
