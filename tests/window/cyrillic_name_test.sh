#!/usr/bin/env bash
# A key name typed in Cyrillic, Greek and symbols is drawn with its letters,
# not as boxes: the name field reads back by OCR in Russian.
set -euo pipefail
source "$(dirname "$0")/harness.sh"
rm -rf "$KV_SHOTS"/state.* "$KV_SHOTS"/cyrillic-*

NAME="Синий ключ Ωω ★👆"

# click_word SHOT WORD: a click on a word of a new screenshot.
click_word() {
  local x y
  kv_screenshot "$1"
  read -r x y < <(kv_find_text "$1" "$2")
  [ -n "${x:-}" ] || kv_fail "no \"$2\" on $1: $(kv_text "$1" | tr -s ' \n' ' ')"
  kv_click "$x" "$y"
}

# until_text SHOT TEXT ACTION…: the action, then screenshots until the text
# shows (a click during the background refresh is handled after it).
until_text() {
  local shot=$1 text=$2
  shift 2
  "$@"
  kv_wait_for_text "$shot" "$text"
}

kv_start_display
kv_start_program
kv_wait_for_text cyrillic-list "4 drive(s), 3 with Opal"
# The first key that xdotool remaps can reach the window before the new map:
# one is spent here, where no text field takes it.
xdotool type --delay 100 -- "Ж"
sleep 0.3
until_text cyrillic-page "This drive has hardware encryption" click_word cyrillic-list "870 500GB"
until_text cyrillic-setup "keep the recovery key safe." click_word cyrillic-page "Set up Kelvaret"
click_word cyrillic-setup "keep the recovery key safe."
until_text cyrillic-name "A name helps you tell keys apart" click_word cyrillic-setup "Continue"
# xdotool types a letter that the keyboard map lacks by remapping a spare key
# for it: one letter at a time, so that the window reads each remapping
# before the next. A key sent before the window has read its remapping is
# lost, so the field is emptied and the name typed again while it does not
# read back.
type_name() {
  # Ctrl is held across a frame: the window reads modifiers once a frame.
  xdotool keydown ctrl
  sleep 0.2
  xdotool key a
  sleep 0.2
  xdotool keyup ctrl
  xdotool key BackSpace
  sleep 0.2
  for ((i = 0; i < ${#NAME}; i++)); do
    xdotool type --delay 100 -- "${NAME:i:1}"
    sleep 0.2
  done
}

# The typed name, in the field, read in Russian. The field lies just below
# the hint; it is read alone, because its focus border around the text makes
# a reading of the whole screen skip it.
read_name() {
  local hint_y=
  read_back=
  kv_screenshot cyrillic-typed
  read -r _ hint_y < <(kv_find_text cyrillic-typed "A name helps you") || true
  [ -n "${hint_y:-}" ] || return 1
  convert "$KV_SHOTS/cyrillic-typed.png" -crop "560x32+200+$((hint_y + 20))" +repage -resize 400% -colorspace Gray \
    "$KV_SHOTS/cyrillic-typed.ocr.png"
  read_back=$(tesseract "$KV_SHOTS/cyrillic-typed.ocr.png" - -l rus --psm 11 2>/dev/null | tr -s ' \n' ' ')
  grep -qF "Синий ключ" <<<"$read_back"
}

read_back=
for try in 1 2 3; do
  type_name
  deadline=$((SECONDS + 8))
  until read_name; do
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.5
  done
  grep -qF "Синий ключ" <<<"$read_back" && break
  echo "cyrillic name test: the field read \"$read_back\", try $try" >&2
done
grep -qF "Синий ключ" <<<"$read_back" || kv_fail "the name field does not read \"Синий ключ\": $read_back"
kv_stop
echo "cyrillic name test: ok (screenshots in $KV_SHOTS/cyrillic-*.png)"
