#!/usr/bin/env bash
# The README's side-by-side picture of colornet's modes beside pngquant: a
# 200x150 crop of rocket.png at 16 colours, default, refined (--best),
# refined and dithered, pngquant --nofs, with PSNR, blurred PSNR and size
# under each. Needs a Release build with COLORNET_BENCH=ON (scripts/bench.sh
# makes one), pngquant and ImageMagick. Writes bench/modes.png.
#   scripts/modes_picture.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
bench="$root/build/release/bench"
colors=16
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
/usr/bin/convert "$SHARED_DIR/corpus/photos/rocket.png" -crop 200x150+0+0 +repage -strip PNG24:crop.png
"$bench/colornet_quality" crop.png default.png 15 0 0 "$colors"
"$bench/colornet_quality" crop.png refined.png 10 6 0 "$colors"
"$bench/colornet_quality" crop.png dithered.png 10 6 100 "$colors"
pngquant --nofs --force --output pngquant.png "$colors" crop.png
label() {   # title, file stem
    printf '%s\n%s dB, blurred %s dB\n%s bytes' "$1" "$("$bench/colornet_psnr" crop.png "$2.png")" \
        "$("$bench/colornet_psnr" --blur crop.png "$2.png")" "$(stat -c %s "$2.png")"
}
/usr/bin/montage -font DejaVu-Sans -pointsize 13 \
    -label "$(printf 'original (rocket.png, 200x150)\n%s bytes' "$(stat -c %s crop.png)")" crop.png \
    -label "$(label 'colornet (defaults)' default)" default.png \
    -label "$(label 'colornet --best' refined)" refined.png \
    -label "$(label 'colornet --best -d 100' dithered)" dithered.png \
    -label "$(label 'pngquant --nofs' pngquant)" pngquant.png \
    -tile 5x1 -geometry 400x300+4+4 -filter point "$root/bench/modes.png"
echo "written: $root/bench/modes.png"
