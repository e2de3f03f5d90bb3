#!/usr/bin/env bash
# Makes the translucent test pictures kept beside this script: icons, sprites
# and UI pieces with anti-aliased edges, soft shadows and glows, at several
# sizes, drawn with ImageMagick's convert. Run once; the PNGs are committed,
# so the benchmark does not depend on the ImageMagick version.
#   bench/alpha/make_pictures.sh [convert]
set -euo pipefail
cd "$(dirname "$0")"
im=${1:-/usr/bin/convert}
opts=(-seed 7 -define png:color-type=6 -depth 8)

# A badge: a blue disc with a white rim and a gold star over a soft shadow.
badge() {
    local s=$1 r=$(( $1 * 36 / 100 ))
    local c=$(( $1 / 2 )) sh=$(( $1 / 2 + $1 / 32 ))
    "$im" -size "${s}x${s}" xc:none \
        -fill 'rgba(0,0,0,0.55)' -draw "circle $sh,$sh $sh,$(( sh - r ))" -blur 0x$(( s / 24 + 1 )) \
        -fill '#3a7bd5' -stroke white -strokewidth $(( s / 48 + 1 )) -draw "circle $c,$c $c,$(( c - r ))" \
        -stroke none -fill '#ffd23f' \
        -draw "polygon $c,$(( c - r * 7 / 10 )) $(( c + r * 2 / 10 )),$(( c - r * 2 / 10 )) $(( c + r * 7 / 10 )),$(( c - r * 2 / 10 )) $(( c + r * 3 / 10 )),$(( c + r * 1 / 10 )) $(( c + r * 5 / 10 )),$(( c + r * 6 / 10 )) $c,$(( c + r * 3 / 10 )) $(( c - r * 5 / 10 )),$(( c + r * 6 / 10 )) $(( c - r * 3 / 10 )),$(( c + r * 1 / 10 )) $(( c - r * 7 / 10 )),$(( c - r * 2 / 10 )) $(( c - r * 2 / 10 )),$(( c - r * 2 / 10 ))" \
        "${opts[@]}" "badge_${s}.png"
}

# A button: a rounded bar with a vertical gradient, a glossy top and a drop
# shadow.
button() {
    local w=$1 h=$2 r=$(( $2 / 3 ))
    "$im" -size "${w}x${h}" xc:none \
        -fill 'rgba(0,0,0,0.6)' -draw "roundrectangle $(( h / 8 )),$(( h / 5 )) $(( w - h / 12 )),$(( h - 2 )) $r,$r" -blur 0x$(( h / 12 + 1 )) \
        \( -size "$(( w - h / 4 ))x$(( h * 3 / 4 ))" gradient:'#7ed957-#1e7b1e' \
           \( +clone -alpha extract -fill black -colorize 100 -fill white -draw "roundrectangle 0,0 $(( w - h / 4 - 1 )),$(( h * 3 / 4 - 1 )) $r,$r" \) \
           -alpha off -compose copy_opacity -composite \) \
        -geometry +$(( h / 16 ))+$(( h / 16 )) -compose over -composite \
        -fill 'rgba(255,255,255,0.35)' -draw "roundrectangle $(( h / 8 )),$(( h / 10 )) $(( w - h / 3 )),$(( h * 3 / 10 )) $(( r / 2 )),$(( r / 2 ))" \
        "${opts[@]}" "button_${w}x${h}.png"
}

# A glow: a radial gradient from an opaque core to nothing, in two colours.
glow() {
    local s=$1
    "$im" -size "${s}x${s}" radial-gradient:'rgba(255,240,120,1)-rgba(255,80,0,0)' "${opts[@]}" "glow_${s}.png"
}

# A sprite on a transparent background whose hidden colours are noise: a
# plasma-coloured blob with a soft edge.
sprite() {
    local s=$1 c=$(( $1 / 2 )) r=$(( $1 * 2 / 5 ))
    "$im" -size "${s}x${s}" plasma:fractal \
        \( -size "${s}x${s}" xc:black -fill white -draw "ellipse $c,$c $r,$(( r * 3 / 4 )) 0,360" -blur 0x$(( s / 40 + 1 )) \) \
        -alpha off -compose copy_opacity -composite "${opts[@]}" "sprite_${s}.png"
}

# A cursor-like piece: a hard-edged arrow with a 1-pixel outline and shadow.
arrow() {
    local s=$1 k=$(( $1 / 16 ))
    "$im" -size "${s}x${s}" xc:none \
        -fill 'rgba(0,0,0,0.4)' -draw "polygon $(( 3 * k )),$(( 3 * k )) $(( 3 * k )),$(( 14 * k )) $(( 6 * k )),$(( 11 * k )) $(( 9 * k )),$(( 15 * k )) $(( 11 * k )),$(( 14 * k )) $(( 8 * k )),$(( 10 * k )) $(( 12 * k )),$(( 10 * k ))" -blur 0x$(( k / 2 + 1 )) \
        -fill white -stroke black -strokewidth $(( k / 3 + 1 )) -draw "polygon $(( 2 * k )),$(( 2 * k )) $(( 2 * k )),$(( 13 * k )) $(( 5 * k )),$(( 10 * k )) $(( 8 * k )),$(( 14 * k )) $(( 10 * k )),$(( 13 * k )) $(( 7 * k )),$(( 9 * k )) $(( 11 * k )),$(( 9 * k ))" \
        "${opts[@]}" "arrow_${s}.png"
}

for s in 32 64 128 256 512; do badge "$s"; done
button 120 40
button 360 120
glow 64
glow 256
for s in 96 384; do sprite "$s"; done
arrow 32
arrow 128
