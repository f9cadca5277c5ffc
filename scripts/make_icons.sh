#!/usr/bin/env bash
# Makes the page's icon set from the program's icon (web/public/favicons/favicon-256.png): the
# PNG favicons of the sizes not drawn by hand (16 and 32 are), the touch icon, and top-level
# copies of the two small ones. Re-run after changing the icon; the results are committed.
set -euo pipefail
cd "$(dirname "$0")/../web/public"
src=favicons/favicon-256.png
for size in 48 64 128 512 1024; do
  # Pixel-exact blocks when growing, a smooth filter when shrinking.
  if [ "$size" -gt 256 ]; then filter=point; else filter=lanczos; fi
  convert "$src" -filter "$filter" -resize "${size}x${size}" -strip "favicons/favicon-$size.png"
done
convert "$src" -filter lanczos -resize 180x180 -strip favicons/apple-touch-icon.png
cp favicons/favicon-16.png favicon-16.png
cp favicons/favicon-32.png favicon-32.png
