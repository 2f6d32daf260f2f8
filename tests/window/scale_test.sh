#!/usr/bin/env bash
# The window on screens of 120, 144 and 192 DPI (Xft.dpi, which GLFW reads on
# X11): it opens at 1.25, 1.5 and 2 times its size and minimum size, its
# first screen reads the same texts as at 96 DPI, in the same places, and it
# is laid out in whole pixels: sizes are the points times the scale,
# rounded, 1-point lines are whole pixels of their colour, and the same pill
# drawn in two drive cards is the same pixels. At 144 DPI a click lands where
# the pointer is.
set -euo pipefail
source "$(dirname "$0")/harness.sh"
rm -rf "$KV_SHOTS"/state.* "$KV_SHOTS"/scale-*

# Xvfb large enough for the scaled window, at a DPI. -noreset keeps the
# resources: the server would drop them when xrdb disconnects.
start_display_at() {
  kv_start_display 2048x1536x24 -noreset
  echo "Xft.dpi: $1" | xrdb -nocpp -merge
  xrdb -query | grep -qx "Xft.dpi:[[:space:]]*$1" || kv_fail "the display did not take Xft.dpi: $1"
}

# px POINTS: the points in whole pixels at the current DPI, as the theme rounds.
px() { awk -v p="$1" -v d="$dpi" 'BEGIN { v = p * d / 96; printf "%d", v < 0 ? v - 0.5 : v + 0.5 }'; }
# The thickness of a 1-point line: whole pixels, at least one.
line_px() { local t; t=$(px 1); echo $((t < 1 ? 1 : t)); }

# The first screen's texts, read at the OCR's best size for each scale.
first_screen_texts=(
  "4 drive(s), 3 with Opal" "Emulated NVMe SSD 1TB" "Emulated SSD 870 500GB" "USB Flash Disk"
  "Emulated SSD 860 1TB" "Check key" "Refresh" "Windows runs from this drive" "Set up Kelvaret"
  "Danger zone"
)

# OCR of a screenshot at four times its size at 96 DPI; $2 = "tsv" for word
# boxes, in the screenshot's pixels.
read_at_dpi() {
  convert "$KV_SHOTS/$1.png" -resize "$((400 * 96 / dpi))%" -colorspace Gray "$KV_SHOTS/$1.ocr.png"
  if [ "${2:-}" = tsv ]; then
    tesseract "$KV_SHOTS/$1.ocr.png" - --psm 11 tsv 2>/dev/null |
      awk -F'\t' -v k="$((4 * 96))" -v d="$dpi" 'NR > 1 && $12 != "" {
        printf "%s %d %d %d %d\n", $12, $7 * d / k, $8 * d / k, $9 * d / k, $10 * d / k }'
  else
    tesseract "$KV_SHOTS/$1.ocr.png" - --psm 11 2>/dev/null | tr -s ' \n' ' '
  fi
}

# read_first_screen DPI: starts the program at the DPI and writes the texts
# of its first screen that the OCR reads to scale-DPI.txt; leaves it running.
read_first_screen() {
  local name="scale-$dpi" text="" deadline=$((SECONDS + 30))
  start_display_at "$dpi"
  kv_start_program
  while :; do
    kv_screenshot "$name"
    text=$(read_at_dpi "$name")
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

# The colours of a line of pixels, one "#RRGGBB" a line: column SHOT X Y LENGTH
# from (X, Y) down, row SHOT X Y LENGTH from (X, Y) to the right.
column() { convert "$KV_SHOTS/$1.png" -crop "1x$4+$2+$3" +repage -depth 8 txt:- | awk 'NR > 1 { print $3 }'; }
row() { convert "$KV_SHOTS/$1.png" -crop "$4x1+$2+$3" +repage -depth 8 txt:- | awk 'NR > 1 { print $3 }'; }
# The lengths of the runs of one colour in such a line.
runs() { awk -v c="$1" '$0 == c { n++; next } n { print n; n = 0 } END { if (n) print n }'; }

# check_layout: the first screen's layout at the DPI, in pixels.
check_layout() {
  local shot="scale-$dpi" t at runs_of
  t=$(line_px)
  # The same places, in points, as at 96 DPI: the side panel, the central
  # panel and the primary button.
  for place in "150 560 245,247,249" "700 550 255,255,255" "510 342 91,63,217"; do
    read -r x y colour <<<"$place"
    at=$(kv_pixel "$shot" "$(px "$x")" "$(px "$y")")
    [ "$at" = "$colour" ] || kv_fail "at $x,$y points the $dpi-DPI window shows $at, not $colour"
  done
  # "2 · Set up Kelvaret" is 40 points high: a column through its left
  # padding is that many pixels of the accent, edge to edge.
  runs_of=$(column "$shot" "$(px 510)" "$(px 300)" "$(px 90)" | runs "#5B3FD9" | sort -n | tail -n1)
  [ "$runs_of" = "$(px 40)" ] || kv_fail "at $dpi DPI the primary button is ${runs_of:-no} pixels high, not $(px 40)"
  # The side panel is 300 points wide; its 1-point border is its last pixels.
  at=$(row "$shot" "$(px 280)" "$(px 560)" "$(px 40)" | awk -v c="#E4E7EB" '$0 == c { printf "%d ", NR - 1 }')
  [ "$at" = "$(for ((i = $(px 300) - t; i < $(px 300); i++)); do printf '%d ' $((i - $(px 280))); done)" ] ||
    kv_fail "at $dpi DPI the side panel's border is at pixels $at from x $(px 280), not the last $t of $(px 300)"
  # The cards' and pills' 1-point borders down the drive list: each crossing
  # is t whole rows of the border colour (the selected card's of the accent).
  runs_of=$(column "$shot" "$(px 150)" "$(px 100)" "$(px 480)" | runs "#E4E7EB" | sort -u | tr '\n' ' ')
  [ "$runs_of" = "$t " ] || kv_fail "at $dpi DPI the borders down the drive list are runs of $runs_of rows, not $t"
  [ "$(column "$shot" "$(px 150)" "$(px 100)" "$(px 480)" | runs "#E4E7EB" | wc -l)" -ge 8 ] ||
    kv_fail "at $dpi DPI the drive list crosses fewer than eight borders"
  runs_of=$(column "$shot" "$(px 150)" "$(px 100)" "$(px 480)" | runs "#5B3FD9" | sort -u | tr '\n' ' ')
  [ "$runs_of" = "$t " ] || kv_fail "at $dpi DPI the selected card's border is runs of $runs_of rows, not $t"
}

# check_same_pills: the "Ready to set up" pills of the first two cards, both
# unselected, are the same pixels.
check_same_pills() {
  local shot="scale-$dpi-pills" page="" words x y w h x2 y2 margin found
  # Another drive selected, so that both cards have the same fill.
  read -r _ x y w h < <(read_at_dpi "scale-$dpi" tsv | awk -v r="$(px 300)" '$1 == "USB" && $2 < r' | head -n1) || true
  [ -n "${x:-}" ] || kv_fail "no USB card at $dpi DPI"
  kv_click "$((x + w / 2))" "$((y + h / 2))"
  local deadline=$((SECONDS + 10))
  while :; do
    kv_screenshot "$shot"
    page=$(kv_text "$shot" "$(px 640)x$(px 50)+$(px 320)+$(px 65)" | tr -s ' \n' ' ')
    grep -qF "Generic USB Flash Disk" <<<"$page" && break
    [ "$SECONDS" -lt "$deadline" ] || kv_fail "at $dpi DPI the USB drive's page did not open: $page"
    sleep 0.3
  done
  words=$(read_at_dpi "$shot" tsv | awk -v r="$(px 300)" '$1 == "Ready" && $2 < r' | head -n2)
  [ "$(wc -l <<<"$words")" = 2 ] || kv_fail "at $dpi DPI the drive list shows not two \"Ready to set up\" pills: $words"
  read -r _ x y _ _ <<<"$(head -n1 <<<"$words")"
  read -r _ x2 y2 _ _ <<<"$(tail -n1 <<<"$words")"
  # The first pill with the card's fill around it, looked for near the second.
  margin=$(px 6)
  convert "$KV_SHOTS/$shot.png" -crop "$(px 112)x$(px 28)+$((x - $(px 14)))+$((y - $(px 8)))" +repage "$KV_SHOTS/$shot-first.png"
  convert "$KV_SHOTS/$shot.png" -crop "$(($(px 112) + 2 * margin))x$(($(px 28) + 2 * margin))+$((x2 - $(px 14) - margin))+$((y2 - $(px 8) - margin))" \
    +repage "$KV_SHOTS/$shot-second.png"
  found=$(compare -metric RMSE -subimage-search "$KV_SHOTS/$shot-second.png" "$KV_SHOTS/$shot-first.png" null: 2>&1 || true)
  [[ "$found" == "0 (0) @ "* ]] || kv_fail "at $dpi DPI the two pills differ (best match: $found); see $KV_SHOTS/$shot.png"
}

dpi=96
read_first_screen
at_96=$(cat "$KV_SHOTS/scale-96.txt")
[ "$at_96" = "$(printf '%s\n' "${first_screen_texts[@]}")" ] || kv_fail "at 96 DPI the OCR read only: $at_96"
[ "$(inner_size)" = 960x640 ] || kv_fail "at 96 DPI the inner size is $(inner_size)"
[ "$(minimum_size)" = 780x500 ] || kv_fail "at 96 DPI the minimum size is $(minimum_size)"
check_layout
check_same_pills
kv_stop

for dpi in 120 144 192; do
  read_first_screen
  [ "$(inner_size)" = "$(px 960)x$(px 640)" ] || kv_fail "at $dpi DPI the inner size is $(inner_size)"
  [ "$(minimum_size)" = "$(px 780)x$(px 500)" ] || kv_fail "at $dpi DPI the minimum size is $(minimum_size)"
  [ "$(cat "$KV_SHOTS/scale-$dpi.txt")" = "$at_96" ] || kv_fail "at $dpi DPI the OCR read only: $(cat "$KV_SHOTS/scale-$dpi.txt")"
  check_layout
  check_same_pills
  [ "$dpi" = 144 ] || { kv_stop; continue; }

  # A click on the second drive card, in pixels, selects that drive.
  read -r _ x y w h < <(read_at_dpi scale-144 tsv | awk '$1 == "870"' | head -n1) || true
  [ -n "${x:-}" ] || kv_fail "no card with 870 on the 144-DPI screen"
  kv_click "$((x + w / 2))" "$((y + h / 2))"
  deadline=$((SECONDS + 10))
  while :; do
    kv_screenshot scale-144-click
    page=$(kv_text scale-144-click "990x180+450+90" | tr -s ' \n' ' ')
    grep -qF "Emulated SSD 870 500GB" <<<"$page" && break
    [ "$SECONDS" -lt "$deadline" ] || kv_fail "after the click the page shows: $page"
    sleep 0.3
  done
  kv_stop
done
echo "scale test: ok (screenshots in $KV_SHOTS/scale-*.png)"
