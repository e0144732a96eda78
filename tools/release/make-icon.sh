#!/usr/bin/env bash
# Renders the program's Windows icon from the brand's app tile (as the desktop icons): one .ico
# with 16, 24, 32, 48, 64 and 256 px images, 32 bits per pixel (alpha kept),
# the 256 px image stored as PNG as Windows expects.
#   tools/release/make-icon.sh OUT.ico [SVG]
set -euo pipefail
out=${1:?usage: make-icon.sh OUT.ico [SVG]}
svg=${2:-$(dirname "$0")/../../ui/assets/brand/src/app-tile.svg}
for tool in rsvg-convert convert; do
  command -v "$tool" >/dev/null || { echo "make-icon: $tool is missing (tools/dev/install-deps.sh installs it)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
images=()
for size in 16 24 32 48 64 256; do
  rsvg-convert --format=png --width="$size" --height="$size" --keep-aspect-ratio "$svg" --output="$work/$size.png"
  images+=("$work/$size.png")
done
# PNG32: every image keeps 8-bit RGBA, never a palette or 1-bit mask only.
convert "${images[@]/#/PNG32:}" -define icon:format=auto -define png:format=png32 "$work/icon.ico"
mv -- "$work/icon.ico" "$out"
