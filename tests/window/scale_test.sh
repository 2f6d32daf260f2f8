#!/usr/bin/env bash
# The window on a screen of 144 DPI (Xft.dpi, which GLFW reads on X11): it
# opens at 1.5 times its size with 1.5 times its minimum size, its first
# screen reads the same texts as at 96 DPI, and a click lands where the
# pointer is.
set -euo pipefail
source "$(dirname "$0")/harness.sh"
rm -rf "$KV_SHOTS"/state.* "$KV_SHOTS"/scale-*

# Xvfb large enough for the scaled window, at a DPI. -noreset keeps the
# resources: the server would drop them when xrdb disconnects.
start_display_at() {
  kv_start_display 1920x1200x24 -noreset
  echo "Xft.dpi: $1" | xrdb -nocpp -merge
  xrdb -query | grep -qx "Xft.dpi:[[:space:]]*$1" || kv_fail "the display did not take Xft.dpi: $1"
}

# The first screen's texts, read at the OCR's best size for each scale.
first_screen_texts=(
  "4 drive(s), 3 with Opal" "Emulated NVMe SSD 1TB" "Emulated SSD 870 500GB" "USB Flash Disk"
  "Emulated SSD 860 1TB" "Check key" "Refresh" "Windows runs from this drive" "Set up Kelvaret"
  "Danger zone"
)

# read_first_screen DPI: starts the program at the DPI and writes the texts
# of its first screen that the OCR reads to scale-DPI.txt; leaves it running.
read_first_screen() {
  local dpi=$1 name="scale-$1" text="" deadline=$((SECONDS + 30))
  start_display_at "$dpi"
  kv_start_program
  while :; do
    kv_screenshot "$name"
    # The OCR reads the window's texts best at four times their size at 96 DPI.
    convert "$KV_SHOTS/$name.png" -resize "$((400 * 96 / dpi))%" -colorspace Gray "$KV_SHOTS/$name.ocr.png"
    text=$(tesseract "$KV_SHOTS/$name.ocr.png" - --psm 11 2>/dev/null | tr -s ' \n' ' ')
    grep -qF "4 drive(s), 3 with Opal" <<<"$text" && ! grep -qF "Reading drives" <<<"$text" && break
    [ "$SECONDS" -lt "$deadline" ] || kv_fail "no first drive list at $dpi DPI: $text"
    sleep 0.5
  done
  for want in "${first_screen_texts[@]}"; do
    if grep -qF -- "$want" <<<"$text"; then echo "$want"; fi
  done >"$KV_SHOTS/$name.txt"
}

inner_size() {
  xwininfo -id "$KV_WINDOW" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }'
}
minimum_size() {
  xprop -id "$KV_WINDOW" WM_NORMAL_HINTS | awk '/minimum size/ { print $5 "x" $7 }'
}

read_first_screen 96
at_96=$(cat "$KV_SHOTS/scale-96.txt")
[ "$(inner_size)" = 960x640 ] || kv_fail "at 96 DPI the inner size is $(inner_size)"
[ "$(minimum_size)" = 780x500 ] || kv_fail "at 96 DPI the minimum size is $(minimum_size)"
kv_stop

read_first_screen 144
at_144=$(cat "$KV_SHOTS/scale-144.txt")
[ "$(inner_size)" = 1440x960 ] || kv_fail "at 144 DPI the inner size is $(inner_size)"
[ "$(minimum_size)" = 1170x750 ] || kv_fail "at 144 DPI the minimum size is $(minimum_size)"
[ "$at_96" = "$(printf '%s\n' "${first_screen_texts[@]}")" ] || kv_fail "at 96 DPI the OCR read only: $at_96"
[ "$at_144" = "$at_96" ] || kv_fail "at 144 DPI the OCR read only: $at_144"
# The layout is the same, 1.5 times as large: the side panel, the central
# panel and the primary button at the same places in points.
for place in "150 560 245,247,249" "700 550 255,255,255" "510 342 91,63,217"; do
  read -r x y colour <<<"$place"
  [ "$(kv_pixel scale-96 "$x" "$y")" = "$colour" ] || kv_fail "at $x,$y the 96-DPI window shows $(kv_pixel scale-96 "$x" "$y")"
  [ "$(kv_pixel scale-144 $((x * 3 / 2)) $((y * 3 / 2)))" = "$colour" ] ||
    kv_fail "at $x,$y points the 144-DPI window shows $(kv_pixel scale-144 $((x * 3 / 2)) $((y * 3 / 2)))"
done

# A click on the second drive card, in pixels, selects that drive.
read -r x y < <(kv_ocr scale-144 "" tsv | awk -F'\t' 'tolower($12) == "870" { printf "%d %d\n", ($7 + $9 / 2) / 4, ($8 + $10 / 2) / 4; exit }')
[ -n "${x:-}" ] || kv_fail "no card with 870 on the 144-DPI screen"
for _ in 1 2 3; do
  kv_click "$x" "$y"
  sleep 0.5
  kv_screenshot scale-144-click
  page=$(kv_text scale-144-click "990x180+450+90" | tr -s ' \n' ' ')
  grep -qF "Emulated SSD 870 500GB" <<<"$page" && break
done
grep -qF "Emulated SSD 870 500GB" <<<"$page" || kv_fail "after the click the page shows: $page"
kv_stop
echo "scale test: ok (screenshots in $KV_SHOTS/scale-*.png)"
