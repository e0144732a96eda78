#!/usr/bin/env bash
# Renders the brand artwork from its vector sources in ui/assets/brand/src/ into
# the PNGs the page and the host embed. Same sources, same bytes: rsvg-convert
# writes no timestamps and optipng is run with fixed settings, keeping 8-bit RGBA
# (the host's icon loader and the page both expect that colour type).
#
#   tools/dev/render-brand.sh          render everything
#   tools/dev/render-brand.sh --check  render into a temporary folder and fail if a
#                                  committed PNG differs from the fresh render
set -euo pipefail
cd "$(dirname "$0")/../.."

src=ui/assets/brand/src
out=ui/assets/brand
if [ "${1:-}" = "--check" ]; then
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi

for tool in rsvg-convert optipng; do
  command -v "$tool" >/dev/null || { echo "render-brand: $tool is missing (tools/dev/install-deps.sh installs it)" >&2; exit 1; }
done

# render <svg> <width> <height> <png>
render() {
  local svg=$1 w=$2 h=$3 png=$4
  rsvg-convert --format=png --width="$w" --height="$h" --keep-aspect-ratio "$svg" --output="$png.tmp"
  # -nc/-nb: never reduce to palette or grey; RGBA stays RGBA. The old file is
  # removed first, otherwise optipng leaves a .bak copy of it behind.
  rm -f "$png"
  optipng -quiet -o5 -nc -nb -strip all "$png.tmp" -out "$png"
  rm -f "$png.tmp"
}

render "$src/emblem.svg" 512 512 "$out/icon.png"
render "$src/emblem.svg" 1024 1024 "$out/logo.png"
render "$src/app-tile.svg" 64 64 "$out/favicon.png"
# Laid out like the hicolor theme (<size>x<size>/<name>.png) for desktop packaging.
for size in 32 64 128 256 512; do
  mkdir -p "$out/icons/${size}x$size"
  render "$src/app-tile.svg" "$size" "$size" "$out/icons/${size}x$size/ostrevin.png"
done
if [ -f "$src/hero.svg" ]; then
  render "$src/hero.svg" 1214 1295 "$out/hero-bg.png"
fi

if [ "${1:-}" = "--check" ]; then
  status=0
  for f in $(cd "$out" && find . -name '*.png' | sort); do
    if ! cmp -s "$out/$f" "ui/assets/brand/$f"; then
      echo "render-brand: ui/assets/brand/${f#./} differs from its source" >&2
      status=1
    fi
  done
  exit $status
fi
