#!/usr/bin/env bash
# The whole road in the real window on a fresh emulated computer, driven with
# xdotool and read back by OCR: set-up with the recovery key saved, a restart
# that prompts for the unlock, unlock and lock, a second key linked, renamed
# and removed, export and import, the Windows drive's step list with the boot
# stick and the pre-boot image, the recovery key shown again, locking off and
# on, a PSID erase and the security-key dialog; wrong PINs, an unplugged key
# and cancelled dialogs on the way. Every screen is kept in $KV_SHOTS/road-*.png.
set -euo pipefail
source "$(dirname "$0")/harness.sh"
FIND="$(dirname "$0")/ocr_find.py"
rm -rf "$KV_SHOTS"/state.* "$KV_SHOTS"/road-*
STEP=0

# ---- helpers ------------------------------------------------------------------

shot() {
  STEP=$((STEP + 1))
  LAST_SHOT=$(printf 'road-%02d-%s' "$STEP" "$1")
  reshoot
}
# The last screenshot taken again.
reshoot() {
  rm -f "$KV_SHOTS/$LAST_SHOT".ocr*.png
  # The pointer rests on the status bar, so that nothing shows hovered.
  xdotool mousemove --window "$KV_WINDOW" 480 632
  sleep 0.15
  kv_screenshot "$LAST_SHOT"
}

# How long a look waits for what it needs: a screen under load (or inside a
# background refresh of the drive list) can be late.
LOOK_SECONDS=${LOOK_SECONDS:-20}

# OCR of the last screenshot, in grey ("plain") or cut at a threshold, which
# also reads the white text of primary buttons; "status": the status line
# alone, which it reads under a dialog's dimmed backdrop too.
ocr() {
  local image="$KV_SHOTS/$LAST_SHOT.ocr-$1.png" crop=() cut=() mode=()
  case "$1" in
    plain) ;;
    negate) cut=(-negate) ;;
    status) crop=(-crop 960x24+0+615 +repage) mode=(--psm 7) ;;
    *) cut=(-threshold "$1%") ;;
  esac
  [ -f "$image" ] || convert "$KV_SHOTS/$LAST_SHOT.png" "${crop[@]}" -resize 200% -colorspace Gray "${cut[@]}" "$image"
  tesseract "$image" - "${mode[@]}" ${2:-} 2>/dev/null
}
screen_text() { { ocr plain; ocr 50; } | tr -s ' \n' ' '; }
# Whether the last screenshot shows TEXT, or one of the texts "A|B" (the
# later readings only when needed).
screen_has() {
  local texts=() pass text want
  IFS='|' read -ra texts <<<"$1"
  for pass in plain 50 status; do
    text=$(ocr "$pass" | tr -s ' \n' ' ')
    for want in "${texts[@]}"; do grep -qF -- "$want" <<<"$text" && return 0; done
  done
  return 1
}

# "x y" of the NTH place of a phrase on the last screenshot.
find_text() {
  local at="" pass
  for pass in plain 50 negate 70; do
    at=$(ocr "$pass" tsv | python3 "$FIND" "$1" "${2:-0}" ${XRANGE:-})
    [ -n "$at" ] && break
  done
  echo "$at"
}

# Screenshots until the phrase shows (OCR), named NAME.
wait_for() {
  local name=$1 text=$2 seconds=${3:-20}
  local deadline=$((SECONDS + seconds))
  while :; do
    shot "$name"
    screen_has "$text" && return 0
    [ "$SECONDS" -lt "$deadline" ] || kv_fail "\"$text\" never showed; last screen $LAST_SHOT: $(screen_text)"
    sleep 0.4
    STEP=$((STEP - 1))
  done
}

# Clicks the NTH place of a phrase, on new screenshots until it shows.
click_text() {
  local at deadline=$((SECONDS + LOOK_SECONDS))
  shot "click-$(tr -c 'A-Za-z0-9' '-' <<<"$1" | tr -s '-' | sed 's/-$//')"
  while at=$(find_text "$1" "${2:-0}") && [ -z "$at" ]; do
    [ "$SECONDS" -lt "$deadline" ] || kv_fail "no \"$1\" on $LAST_SHOT: $(screen_text)"
    sleep 0.3
    reshoot
  done
  # shellcheck disable=SC2086
  kv_click $at
}

# A key held for a moment, as a person presses it (the toolkit reads keys
# that are down when a frame starts).
press() {
  xdotool keydown "$1"
  sleep 0.15
  xdotool keyup "$1"
  sleep 0.2
}

# Clicks the enabled primary button of an open dialog (under the dimmed
# backdrop it is the only thing in the full accent colour), or with "page" the
# one primary button of the drive page.
click_primary() {
  local crop=() dx=0 dy=0 box deadline=$((SECONDS + LOOK_SECONDS))
  shot "click-primary${1:+-$1}"
  if [ "${1:-}" = page ]; then crop=(-crop 660x550+300+66 +repage); dx=300; dy=66; fi
  # The largest patch of the accent colour at least 30 points high; a window
  # in its background refresh draws it disabled for a while.
  while :; do
    box=$(convert "$KV_SHOTS/$LAST_SHOT.png" "${crop[@]}" -fill black +opaque 'rgb(91,63,217)' \
          -fill white -opaque 'rgb(91,63,217)' -define connected-components:verbose=true \
          -connected-components 8 null: 2>/dev/null |
          awk '$NF == "srgb(255,255,255)" { split($2, g, /[x+]/); if (g[2] >= 30 && $4 > best) { best = $4; b = $2 } }
               END { print b }')
    [[ "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] && break
    [ "$SECONDS" -lt "$deadline" ] || kv_fail "no enabled primary button on $LAST_SHOT"
    sleep 0.3
    reshoot
  done
  local x=$((dx + BASH_REMATCH[3] + BASH_REMATCH[1] / 2)) y=$((dy + BASH_REMATCH[4] + BASH_REMATCH[2] / 2))
  if [ -n "${DOUBLE:-}" ]; then
    xdotool mousemove --window "$KV_WINDOW" "$x" "$y"
    sleep 0.2
    xdotool click --repeat 2 --delay 120 1
    sleep 0.3
  else
    kv_click "$x" "$y"
  fi
}

# Runs an action, then waits until TEXT shows. A click that lands while the
# window refreshes its drive list in the background is held and handled once
# the list is there.
until_shows() {
  local name=$1 text=$2
  shift 2
  "$@"
  wait_for "$name" "$text" "${TRY_SECONDS:-$LOOK_SECONDS}"
}

# Scrolls the drive page (wheel steps; negative: up).
scroll_page() {
  xdotool mousemove --window "$KV_WINDOW" 630 400
  local button=5 n=$1
  [ "$n" -lt 0 ] && button=4 && n=$((-n))
  for _ in $(seq "$n"); do xdotool click "$button"; sleep 0.05; done
  sleep 0.3
}

# A key-confirmed operation asks for the key when the drive's password is
# not remembered from this run: answer with the PIN. Waits for the prompt or
# for NEXT, what shows without it.
answer_key_prompt() {
  wait_for "$1" "Confirm with your key|$2" 30
  if screen_has "Confirm with your key"; then
    kv_type "1234"
    press Return
  fi
}

# Runs an action, then waits until FILE is there.
until_file() {
  local file=$1 deadline=$((SECONDS + LOOK_SECONDS))
  shift
  "$@"
  until [ -s "$file" ]; do
    [ "$SECONDS" -lt "$deadline" ] || kv_fail "no $file"
    sleep 0.3
  done
}

# Clicks a phrase inside the dialog (centred, 528 points wide).
click_in_dialog() { XRANGE="216 744" click_text "$@"; }

# Types into the focused field after selecting all that it holds.
retype() {
  xdotool keydown ctrl
  sleep 0.1
  xdotool keydown a
  sleep 0.15
  xdotool keyup a
  sleep 0.1
  xdotool keyup ctrl
  sleep 0.2
  kv_type "$1"
}

# Whether TEXT shows, on the last screenshot or on new ones up to a deadline.
shows() {
  local deadline=$((SECONDS + LOOK_SECONDS))
  until screen_has "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.3
    reshoot
  done
}
# TEXT is gone, from the last screenshot or from a new one before the deadline.
lacks() {
  local deadline=$((SECONDS + LOOK_SECONDS))
  while screen_has "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || kv_fail "$LAST_SHOT still shows \"$1\""
    sleep 0.3
    reshoot
  done
}

# Starts the program on the emulated computer in KV_STATE and waits until its
# window is there and has the keyboard focus.
launch_program() {
  KELVARET_EMU_STATE="$KV_STATE" "$KV_BUILD/kelvaret" >>"$KV_SHOTS/program.log" 2>&1 &
  KV_PID=$!
  KV_WINDOW=""
  for _ in $(seq 200); do
    KV_WINDOW=$(xdotool search --onlyvisible --name "^${KV_TITLE//+/\\+}\$" 2>/dev/null | head -n1 || true)
    [ -n "$KV_WINDOW" ] && break
    kill -0 "$KV_PID" 2>/dev/null || kv_fail "the program ended: $(tail -n5 "$KV_SHOTS/program.log")"
    sleep 0.1
  done
  [ -n "$KV_WINDOW" ] || kv_fail "no window"
  # No window manager: give it the focus, as a desktop does for a new window.
  for _ in $(seq 20); do
    xdotool windowfocus --sync "$KV_WINDOW" 2>/dev/null && break
    sleep 0.1
  done
  export KV_WINDOW KV_PID
}

# Closes the window (the program ends and the emulated computer keeps its
# state) and starts the program again on the same emulated computer.
restart_program() {
  xdotool windowclose "$KV_WINDOW" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$KV_PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$KV_PID" 2>/dev/null && kv_fail "the program did not end when its window closed"
  wait "$KV_PID" 2>/dev/null || true
  launch_program
}

# The drive's state as a fresh power-on of the emulated computer reads it
# (only between runs of the window: the window holds the live computer).
bindings() { find "$KV_STATE/C/ProgramData/Kelvaret" -maxdepth 1 -name '*.json' | sort; }

# ---- the road -----------------------------------------------------------------

kv_start_display
KV_STATE=$(mktemp -d "$KV_SHOTS/state.XXXXXX")
export KV_STATE
: >"$KV_SHOTS/program.log"
launch_program

# 1. Set up the factory data drive; show and save its recovery key.
wait_for list "4 drive(s), 3 with Opal" 30
until_shows data-drive "This drive has hardware encryption" click_text "870 500GB"
until_shows setup-dialog "keep the recovery key safe." click_primary page
press Escape
wait_for setup-cancelled "This drive has hardware encryption"
lacks "keep the recovery key safe"
until_shows setup-dialog-again "keep the recovery key safe." click_primary page
click_text "keep the recovery key safe."
until_shows name-key "A name helps you tell keys apart" click_primary
kv_type "Blue key"
press Return
wait_for pin "Enter the PIN of your security key"
kv_type "123"
press Return
shot pin-too-short
shows "Enter the PIN of your security key" || kv_fail "Enter with a 3-digit PIN left the dialog"
kv_type "4"
press Return
wait_for recovery-key "Save your recovery key" 60
[ "$(bindings | wc -l)" = 1 ] || kv_fail "set-up left $(bindings | wc -l) binding files"
press Escape
shot recovery-key-escape
shows "Save your recovery key" || kv_fail "Escape closed the recovery-key dialog"
kv_answer_file_dialog cancel
until_shows recovery-not-saved "Not saved." click_text "Save to file"
kv_answer_file_dialog recovery.txt
until_shows recovery-saved "Saved:" click_text "Save to file"
[ -f "$KV_STATE/recovery.txt" ] || kv_fail "no recovery.txt"
grep -q $'^Kelvaret recovery key\r$' "$KV_STATE/recovery.txt" || kv_fail "the recovery file has no CRLF lines"
RECOVERY_KEY=$(grep -E '^[A-Z2-9]{4}(-[A-Z2-9]{4}){7}' "$KV_STATE/recovery.txt" | tr -d '\r')
[ -n "$RECOVERY_KEY" ] || kv_fail "no recovery key in the file"
click_text "saved the recovery key."
until_shows data-unlocked "Unlocked — the data is accessible." click_primary

# 2. Restart the program: the drive is locked and the unlock prompt opens.
kv_emu touch-delay 1500 >/dev/null
restart_program
wait_for unlock-prompt "enter its PIN to unlock ATA Emulated SSD 870 500GB" 30
shows "Use the recovery key instead" || kv_fail "the unlock prompt offers no recovery key"
# A wrong PIN says so and leaves the drive locked.
kv_type "9999"
press Return
wait_for wrong-pin "Something went wrong" 30
press Return
wait_for still-locked "Locked — the data is not accessible." 10

# 3. Unlock with the key's PIN, unplugging the key on the first try; then lock.
until_shows unlock-dialog "Unlock drive" click_primary page
kv_type "1234"
press Return
sleep 1
kv_emu unplug-key >/dev/null
wait_for key-unplugged "Something went wrong" 30
kv_emu plug-key >/dev/null
press Return
wait_for locked-after-unplug "Locked — the data is not accessible." 10
until_shows unlock-dialog-2 "Unlock drive" click_primary page
kv_type "1234"
press Return
# While the key waits for its touch, the window is dimmed under the touch card.
wait_for touch-overlay "Touch your key" 5
shows "unplug the key" || kv_fail "the touch card has no hint"
wait_for unlocked "Unlocked — the data is accessible." 30
# A double click locks once: a second lock would ask for the key now. (Once
# the drive is locked, the second click may land on "Unlock" in its place.)
# The status line reads the lock's own text, not the drive count.
DOUBLE=1 TRY_SECONDS=30 until_shows locked-once "500GB locked." click_primary page
lacks "Confirm with your key"
screen_has "Unlock drive" && press Escape
wait_for locked "Locked — the data is not accessible." 30
# The recovery key unlocks too.
until_shows recovery-dialog "Enter the 32-character recovery key" click_text "Use recovery key"
kv_type "ABCD"
wait_for recovery-hint "32 characters: letters"
retype "$(tr 'A-Z' 'a-z' <<<"$RECOVERY_KEY" | tr '-' ' ')"
press Return
wait_for unlocked-by-recovery-key "Unlocked — the data is accessible." 30

# 4. Link a second key, rename it, remove it.
until_shows new-key "One key connected." click_text "Add key"
kv_emu plug-key --second >/dev/null
wait_for two-keys "2 keys connected" 5
kv_emu unplug-key >/dev/null
wait_for only-new-key "One key connected." 5
until_shows name-new-key "Name the new key" click_primary
kv_type "Green key"
press Return
wait_for pin-new-key "Enter the PIN of the new key"
kv_type "1234"
press Return
wait_for linked "Green key" 40
kv_emu plug-key >/dev/null
kv_emu unplug-key --second >/dev/null
until_shows rename "Rename key" click_text "Rename" 1
retype "Spare key"
press Return
wait_for renamed "Spare key" 30
lacks "Green key"
until_shows remove-key "from this drive?" click_text "Remove" 1
click_primary
wait_for removed "Blue key" 30
lacks "Spare key"

# 5. Export the binding, then import it with the key's PIN.
scroll_page 10
kv_answer_file_dialog export.json
until_file "$KV_STATE/export.json" click_text "Export"
grep -q '"driveId"' "$KV_STATE/export.json" || kv_fail "the export is no binding"
wait_for exported "Binding exported to" 10
kv_answer_file_dialog export.json
until_shows import-pin "Import binding" click_text "Import"
kv_type "1234"
press Return
scroll_page -10
wait_for imported "Blue key" 40
lacks "Something went wrong"
[ "$(bindings | wc -l)" = 1 ] || kv_fail "the import left $(bindings | wc -l) binding files"
# The drive owned by another tool refuses this binding, and nothing changes.
until_shows other-tool "managed by another tool" click_text "860 1TB"
kv_answer_file_dialog export.json
until_shows other-tool-import "Plug in a key from this binding" click_text "Import binding"
kv_type "1234"
press Return
wait_for other-tool-refused "Something went wrong" 40
press Return
[ "$(bindings | wc -l)" = 1 ] || kv_fail "the refused import left $(bindings | wc -l) binding files"

# Sets up the data drive through its dialogs (the page shows it, factory-fresh).
set_up_data_drive() {
  until_shows "$1-setup" "keep the recovery key safe." click_primary page
  click_text "keep the recovery key safe."
  until_shows "$1-name" "A name helps you tell keys apart" click_primary
  kv_type "Blue key"
  press Return
  wait_for "$1-pin" "Enter the PIN of your security key"
  kv_type "1234"
  press Return
  wait_for "$1-recovery-key" "Save your recovery key" 60
  click_text "saved the recovery key."
  until_shows "$1-done" "Unlocked" click_primary
}

# 6. The Windows drive's step list: the boot stick, set-up, the pre-boot image.
until_shows windows-drive "Windows runs from this drive" click_text "NVMe SSD 1TB"
shows "Make a boot USB stick (FAT32)" || kv_fail "no step list"
rm -f "$KV_STATE/file-dialog-answers.txt"
kv_answer_file_dialog E
until_file "$KV_STATE/E/EFI/BOOT/BOOTX64.EFI" click_text "Create boot USB"
wait_for boot-usb "Boot USB ready" 10
press Return
[ -f "$KV_STATE/E/EFI/BOOT/BOOTX64.EFI" ] || kv_fail "no boot loader on the USB stick: $(find "$KV_STATE/E" | head)"
until_shows windows-setup "made the Kelvaret boot USB stick" click_primary page
shows "Set up Kelvaret on the system drive" || kv_fail "the set-up dialog does not name the system drive"
click_text "made the Kelvaret boot USB stick"
click_text "keep the recovery key safe."
until_shows windows-name "A name helps you tell keys apart" click_primary
kv_type "Blue key"
press Return
wait_for windows-pin "Enter the PIN of your security key"
kv_type "1234"
press Return
wait_for windows-recovery-key "Save your recovery key" 60
click_text "saved the recovery key."
until_shows windows-unlocked "Unlocked — Windows runs from this drive" click_primary
scroll_page 10
until_shows preboot-off "Off — start from the USB stick" true
TRY_SECONDS=30 until_shows preboot-progress "Working|Writing|Checking|Turning on|Pre-boot is installed" \
  click_text "Install pre-boot on this drive"
wait_for preboot-installed "Pre-boot is installed" 120
press Return
wait_for preboot-on "On — stored on this drive" 10
shows "Update pre-boot" || kv_fail "no \"Update pre-boot\" once it is on"
scroll_page -10

# 7. The data drive's recovery key again; then locking off and on.
until_shows data-again "Unlocked — the data is accessible." click_text "870 500GB"
# A mistyped recovery key is refused by the drive, and no key is shown.
until_shows show-key-confirm "Confirm with your key" click_text "Show recovery key"
until_shows show-key-recovery "Enter the 32-character recovery key" click_text "Use the recovery key instead"
kv_type "2222-3333-4444-5555-6666-7777-8888-9999"
press Return
wait_for show-key-refused "rejected this recovery key" 30
lacks "Save your recovery key"
lacks "2222-3333"
press Return
wait_for show-key-closed "Unlocked — the data is accessible." 10
until_shows show-recovery-key "Confirm with your key|Save your recovery key" click_text "Show recovery key"
answer_key_prompt show-recovery-key "Save your recovery key"
wait_for recovery-key-again "Save your recovery key" 30
click_text "saved the recovery key."
click_primary
scroll_page 10
until_shows remove-protection "Turn off locking on ATA Emulated SSD 870 500GB?" click_text "Remove protection"
click_primary
answer_key_prompt remove-protection-key "Protection removed"
wait_for protection-removed "Protection removed" 40
press Return
scroll_page -10
wait_for factory-again "This drive has hardware encryption" 20
[ "$(bindings | wc -l)" = 1 ] || kv_fail "after removing protection $(bindings | wc -l) binding files (the Windows drive's only)"
set_up_data_drive locking-on

# 8. Erase the data drive with its PSID.
scroll_page 10
until_shows psid-dialog "the 32 characters printed" click_text "Erase and reset"
click_text "the 32 characters printed"
xdotool mousemove_relative 0 36 click 1
sleep 0.3
kv_type "EMUS-ATAP-SID0-0000-0000-0000-0000-0002"
shot psid-typed
click_text "Type ERASE to confirm"
xdotool mousemove_relative 0 36 click 1
sleep 0.3
kv_type "ERASE"
click_primary
wait_for erased "Drive erased" 40
press Return
scroll_page -10
wait_for erased-factory "This drive has hardware encryption" 20

# 9. The security-key dialog.
until_shows key-dialog "hmac-secret" click_text "Check key"
shows "supported" || kv_fail "the key dialog lacks hmac-secret support"
shows "Emulated FIDO2 Key" || kv_fail "the key dialog lacks the product"
press Escape
wait_for key-dialog-closed "4 drive(s)" 20

# Closing the window while a task runs ends the program; the binding files
# stay whole.
set_up_until_touch() {
  until_shows closing-setup "keep the recovery key safe." click_primary page
  click_text "keep the recovery key safe."
  until_shows closing-name "A name helps you tell keys apart" click_primary
  kv_type "Red key"
  press Return
  wait_for closing-pin "Enter the PIN of your security key"
  kv_type "1234"
  press Return
}
set_up_until_touch
sleep 0.5
xdotool windowclose "$KV_WINDOW" 2>/dev/null || true
for _ in $(seq 50); do kill -0 "$KV_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$KV_PID" 2>/dev/null && kv_fail "the program did not end when its window closed during a task"
for file in $(bindings); do
  python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$file" || kv_fail "a damaged binding file: $file"
done
[ "$(bindings | wc -l)" = 1 ] || kv_fail "after closing during set-up $(bindings | wc -l) binding files"
launch_program
# The Windows drive locked itself at this power-on and prompts to be unlocked.
wait_for after-close "Unlock drive" 30
press Escape
wait_for after-close-list "4 drive(s), 3 with Opal" 10
shows "Ready to set up" || kv_fail "the data drive changed although its set-up was cut off"

echo "road: ok (screens in $KV_SHOTS/road-*.png, ${SECONDS} s)"
