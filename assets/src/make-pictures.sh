#!/usr/bin/env bash
# Draws the bundle's pictures with ImageMagick. The JPEGs are committed; rerun this only to change them.
#   apt-get install imagemagick && bash assets/src/make-pictures.sh
set -euo pipefail
OUT=$(cd "$(dirname "$0")/../public/assets" && pwd)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# Mountain ridge polygon across a W x H canvas: a deterministic jagged line at base height B.
ridge() { # W H B AMP SEED
  awk -v w="$1" -v h="$2" -v b="$3" -v a="$4" -v s="$5" 'BEGIN{srand(s); y=b; printf "polygon 0,%d", h;
    for (x=0; x<=w; x+=w/24) { y = b - a*rand() - (x%(w/6)<w/12 ? a*0.6*rand() : 0); printf " %d,%d", x, y }
    printf " %d,%d", w, h }'
}

# Sign-in background: night sky, stars, three ridges with an emerald glow on the horizon.
W=1920 H=1200
magick -size ${W}x${H} gradient:'#0b1a24'-'#02050a' -rotate 180 "$TMP/sky.png" 2>/dev/null ||
  convert -size ${W}x${H} gradient:'#02050a'-'#0b1a24' "$TMP/sky.png"
convert -size ${W}x${H} xc:black -seed 7 +noise Random -channel G -separate +channel \
  -threshold 99.6% -blur 0x0.6 -level 0%,60% "$TMP/stars.png"
convert -size ${W}x${H} radial-gradient:'#00ff9f'-none -resize ${W}x$((H / 2))! -gravity south \
  -background none -extent ${W}x${H} -channel A -evaluate multiply 0.22 +channel -blur 0x90 "$TMP/glow.png"
convert "$TMP/sky.png" "$TMP/stars.png" -compose screen -composite "$TMP/glow.png" -compose over -composite \
  -fill '#0a1b22' -draw "$(ridge $W $H 820 220 3)" \
  -fill '#07131a' -draw "$(ridge $W $H 940 200 11)" \
  -fill '#040a0e' -draw "$(ridge $W $H 1060 160 23)" \
  -blur 0x0.8 -quality 78 -strip -interlace Plane "$OUT/login-bg.jpg"

# Hero: a keep on a crag under a ring, with the cross glyph and the name.
W=960 H=440
convert -size ${W}x${H} radial-gradient:'#0f2a2a'-'#05080a' \
  -fill none -stroke '#00ff9f' -strokewidth 3 -draw "circle 480,190 480,40" \
  -stroke '#22d3ee' -strokewidth 1 -draw "circle 480,190 480,28" -stroke none \
  -fill '#0c1619' -draw "polygon 300,330 380,250 430,270 480,200 540,260 590,240 660,330" \
  -fill '#0e1d21' -draw "rectangle 430,150 530,300" \
  -draw "rectangle 410,130 440,300" -draw "rectangle 520,130 550,300" \
  -draw "rectangle 410,120 418,130" -draw "rectangle 426,120 434,130" \
  -draw "rectangle 526,120 534,130" -draw "rectangle 542,120 550,130" \
  -fill '#ffd700' -draw "rectangle 474,175 486,215" -draw "rectangle 464,185 496,193" \
  -fill '#00ff9f' -draw "rectangle 472,255 488,300" \
  -font DejaVu-Serif-Bold -pointsize 56 -fill '#e6efe9' -gravity south \
  -annotate +0+40 'TARNHOLM' \
  -font DejaVu-Sans -pointsize 18 -fill '#22d3ee' -annotate +0+16 'GUILD  ·  VOICE  ·  ENCRYPTED' \
  -quality 82 -strip "$OUT/login-hero.jpg"

# Chat background: very dark, a faint diagonal lattice so the dimming slider has something to dim.
W=1280 H=800
convert -size 64x64 xc:'#070c0e' -fill none -stroke '#0d1a1c' -strokewidth 1 \
  -draw "line 0,0 64,64" -draw "line 64,0 0,64" -stroke '#0f2422' -draw "point 32,32" \
  -write mpr:tile +delete -size ${W}x${H} tile:mpr:tile \
  \( -size ${W}x${H} radial-gradient:'#00000000'-'#000000b0' \) -compose over -composite \
  -quality 75 -strip "$OUT/chat-bg.jpg"

# Default server banner: a helm over crossed blades on a dusk band.
W=720 H=240
convert -size ${W}x${H} gradient:'#12303a'-'#05080a' \
  -fill '#0a151a' -draw "$(ridge $W $H 200 60 5)" \
  -stroke '#ffd70088' -strokewidth 6 -draw "line 250,60 470,200" -draw "line 470,60 250,200" -stroke none \
  -fill '#1b2e33' -draw "roundrectangle 310,40 410,190 40,40" \
  -fill '#05080a' -draw "rectangle 325,95 395,108" -draw "rectangle 354,108 366,160" \
  -fill '#00ff9f55' -draw "rectangle 356,40 364,95" \
  -quality 80 -strip "$OUT/knight.jpg"

convert -size 64x64 xc:"#05080a" -fill none -stroke "#00ff9f" -strokewidth 3 -draw "circle 32,32 32,4" -stroke none \
  -fill "#ffd700" -draw "rectangle 29,14 35,50" -draw "rectangle 20,22 44,28" "$OUT/icon.png"

ls -l "$OUT"
