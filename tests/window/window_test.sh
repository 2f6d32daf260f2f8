#!/usr/bin/env bash
# The real window under Xvfb on a fresh emulated computer: without a display
# or OpenGL it says why; it opens at its size, shows the first drive list,
# idles without using the processor, and a click on a drive card selects that
# drive. Then a bindings folder that a standard user made first is moved
# aside unread, and the window says so.
set -euo pipefail
source "$(dirname "$0")/harness.sh"
rm -rf "$KV_SHOTS"/state.*

# window_failure CAUSE-PATTERN MESSAGE: what the program says when its window
# cannot open, with the cause matched as a pattern.
window_failure() {
  local first second
  first=$(head -n1 <<<"$2")
  second=$(sed -n 3p <<<"$2")
  [ "$(wc -l <<<"$2")" -eq 3 ] && [ -z "$(sed -n 2p <<<"$2")" ] &&
    [[ "$first" == "Kelvaret cannot open its window: "$1"." ]] &&
    [ "$second" = "It needs OpenGL 3.0 or later: update the graphics driver, or turn on 3D acceleration in the virtual machine." ]
}

# Without a display the program says why on its standard error and ends with 1.
set +e
message=$(env -u DISPLAY -u WAYLAND_DISPLAY KELVARET_EMU_STATE="$(mktemp -d "$KV_SHOTS/state.XXXXXX")" "$KV_BUILD/kelvaret" 2>&1 >/dev/null)
code=$?
set -e
[ "$code" -eq 1 ] || kv_fail "without a display the exit code is $code"
window_failure "*DISPLAY*" "$message" || kv_fail "without a display it said: $message"

# On a display without OpenGL (no GLX) it says so in a message dialog too, and
# ends with 1 once the dialog is closed.
kv_start_display 1280x800x24 -extension GLX
# GTK's dialog has once in many runs not opened on a busy machine: the program
# then ends at once; a second start tells that apart from a dialog never shown.
KV_WINDOW=""
for start in 1 2; do
  KV_STATE=$(mktemp -d "$KV_SHOTS/state.XXXXXX")
  KELVARET_EMU_STATE="$KV_STATE" "$KV_BUILD/kelvaret" >/dev/null 2>"$KV_SHOTS/no-opengl.err" &
  KV_PID=$!
  for _ in $(seq 200); do
    KV_WINDOW=$(xdotool search --onlyvisible --name "^Kelvaret\$" 2>/dev/null | head -n1 || true)
    [ -n "$KV_WINDOW" ] && break
    kill -0 "$KV_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$KV_WINDOW" ] && break
  kill -0 "$KV_PID" 2>/dev/null && break  # a dialog that cannot be found: failed below
  set +e
  wait "$KV_PID"
  code=$?
  set -e
  KV_PID=""
  echo "window test: start $start without OpenGL ended with $code and no dialog: $(tr '\n' ' ' <"$KV_SHOTS/no-opengl.err")" >&2
  [ "$start" = 2 ] && kv_fail "without OpenGL the program ended twice without a dialog"
done
[ -n "$KV_WINDOW" ] || kv_fail "without OpenGL no dialog titled \"Kelvaret\" opened"
kv_wait_for_text no-opengl "It needs OpenGL 3.0 or later"
read -r x y < <(kv_find_word no-opengl OK)
[ -n "${x:-}" ] || kv_fail "the dialog has no OK button: $(kv_text no-opengl | tr -s ' \n' ' ')"
kv_click "$x" "$y"
set +e
wait "$KV_PID"
code=$?
set -e
KV_PID=""
[ "$code" -eq 1 ] || kv_fail "without OpenGL the exit code is $code"
window_failure "*GLX*" "$(cat "$KV_SHOTS/no-opengl.err")" || kv_fail "without OpenGL it said: $(cat "$KV_SHOTS/no-opengl.err")"
kv_stop

# "--check" still runs the check mode, without a window and without the debug log.
check_state=$(mktemp -d "$KV_SHOTS/state.XXXXXX")
env -u DISPLAY KELVARET_EMU_STATE="$check_state" "$KV_BUILD/kelvaret" --check >"$KV_SHOTS/check.log" 2>&1 ||
  kv_fail "check mode: $(cat "$KV_SHOTS/check.log")"
grep -q "supported drive" "$KV_SHOTS/check.log" || kv_fail "check mode said: $(cat "$KV_SHOTS/check.log")"
[ -z "$(find "$check_state" -name opal-debug.log)" ] || kv_fail "check mode wrote the debug log"

kv_start_display
kv_start_program

# Window mode started its debug log in the bindings folder.
grep -q "^==== Kelvaret 0.4.0 started " "$KV_STATE/C/ProgramData/Kelvaret/opal-debug.log" ||
  kv_fail "no start line in the debug log"

# The inner size.
geometry=$(xwininfo -id "$KV_WINDOW")
width=$(awk '/Width:/ { print $2 }' <<<"$geometry")
height=$(awk '/Height:/ { print $2 }' <<<"$geometry")
[ "$width" = 960 ] && [ "$height" = 640 ] || kv_fail "inner size ${width}x${height}"
xprop -id "$KV_WINDOW" WM_CLASS | grep -q '"Kelvaret"' || kv_fail "application name: $(xprop -id "$KV_WINDOW" WM_CLASS)"

# The first drive list of the default emulated computer.
kv_wait_for_text first-drive-list "4 drive(s), 3 with Opal"
text=$(kv_text first-drive-list | tr -s ' \n' ' ')
for drive in "Emulated NVMe SSD 1TB" "Emulated SSD 870 500GB" "USB Flash Disk" "Emulated SSD 860 1TB"; do
  grep -qF "$drive" <<<"$text" || kv_fail "the drive list lacks $drive: $text"
done
grep -qF "Reading drives" <<<"$text" && kv_fail "still reading drives: $text"
# The overlay is gone: the central panel is white, not dimmed.
[ "$(kv_pixel first-drive-list 700 400)" = "255,255,255" ] || kv_fail "dimmed: $(kv_pixel first-drive-list 700 400)"

# Idle: less than 1 % of a core over 5 s once the first refresh is done.
sleep 1
before=$(kv_cpu_ticks)
sleep 5
after=$(kv_cpu_ticks)
used=$((after - before))
echo "window test: idle processor time over 5 s: $((used * 10)) ms"
[ "$used" -lt 5 ] || kv_fail "idle window used $((used * 10)) ms of processor time in 5 s"

# A click on the second drive card selects it: the page shows that drive and
# the card wears the selection border.
read -r x y < <(kv_find_word first-drive-list 870)
[ -n "${x:-}" ] || kv_fail "no card with 870 on the screen"
[ "$x" -lt 300 ] || kv_fail "the word 870 is not in the drive list (x=$x)"
kv_click "$x" "$y"
deadline=$((SECONDS + 10))
while :; do
  kv_screenshot after-click
  page=$(kv_text after-click "660x120+300+60" | tr -s ' \n' ' ')
  grep -qF "Emulated SSD 870 500GB" <<<"$page" && break
  [ "$SECONDS" -lt "$deadline" ] || kv_fail "the page shows: $page"
  sleep 0.3
done
grep -qF "NVMe" <<<"$page" && kv_fail "the page still shows the first drive: $page"
border=0
for dy in $(seq -30 30); do
  [ "$(kv_pixel after-click 14 $((y + dy)))" = "91,63,217" ] && border=1 && break
done
[ "$border" = 1 ] || kv_fail "the clicked card has no selection border"
[ "$(kv_pixel after-click 14 115)" = "91,63,217" ] && kv_fail "the first card is still selected"

# A bindings folder that a standard user made before the program did, with a
# binding for Disk 3 in it: the program moves it aside unread and says so once,
# and Disk 3 stays managed by another tool (read, the binding would make it a
# locked drive with a key, and the program would ask for its PIN).
kv_stop
kv_start_display
kv_new_state
planted="$KV_SHOTS/planted.json"
cat >"$planted" <<'JSON'
{
  "format": "kelvaret/1",
  "driveId": "0123456789abcdef0123456789abcdef",
  "model": "ATA Emulated SSD 860 1TB",
  "serial": "S3EMU0SATA000004",
  "size": 1000204886016,
  "created": "2026-03-14T09:30:05",
  "rpId": "kelvaret.local",
  "keys": [
    {
      "name": "Planted key",
      "created": "2026-03-14T09:30:05",
      "credId": "Y3JlZA==",
      "salt": "c2FsdA==",
      "nonce": "bm9uY2U=",
      "tag": "dGFn",
      "wrapped": "d3JhcHBlZA=="
    }
  ]
}
JSON
kv_emu user-bindings-folder "$planted" >/dev/null || kv_fail "the emulated computer made no folder of a standard user"
KV_PREPARED=1 kv_start_program
kv_wait_for_text moved-aside "could be changed by other accounts" 30
text=$(kv_text moved-aside | tr -s ' \n' ' ')
for want in "Bindings folder moved aside" "Kelvaret.untrusted-" "come back with the next scan"; do
  grep -qF "$want" <<<"$text" || kv_fail "the message lacks \"$want\": $text"
done
aside=$(find "$KV_STATE/C/ProgramData" -maxdepth 1 -name 'Kelvaret.untrusted-*')
[ -n "$aside" ] && cmp -s "$aside/planted.json" "$planted" || kv_fail "the planted file is not aside as it was"
[ -z "$(find "$KV_STATE/C/ProgramData/Kelvaret" -name '*.json')" ] || kv_fail "a binding is in the new folder"
kv_key Return  # the message's OK
kv_wait_for_text planted-not-read "Other tool"
kv_text planted-not-read | grep -qF "Unlock drive" && kv_fail "the planted binding was read: the program asks for a PIN"
grep -q "moved aside to $aside" "$KV_STATE/C/ProgramData/Kelvaret/opal-debug.log" ||
  kv_fail "the debug log does not say where the folder went"

# A click that lands while a silent refresh runs is held, and handled once
# the drive list is there. Every program the emulated computer starts now
# answers after 300 ms, so that a refresh (powercfg five times, reg once)
# lasts 1.8 s; from 0.25 s on its frames show the page's primary button
# disabled.
# "x y" of the centre of the enabled primary button on the drive page.
primary_button() {
  convert "$KV_SHOTS/$1.png" -crop 660x550+300+66 +repage -fill black +opaque 'rgb(91,63,217)' \
    -fill white -opaque 'rgb(91,63,217)' -define connected-components:verbose=true \
    -connected-components 8 null: 2>/dev/null |
    awk '$NF == "srgb(255,255,255)" { split($2, g, /[x+]/); if (g[2] >= 30 && $4 > best) { best = $4; x = 300 + g[3] + g[1] / 2; y = 66 + g[4] + g[2] / 2 } }
         END { if (best) printf "%d %d\n", x, y }'
}
kv_stop
kv_start_display
kv_new_state
kv_emu process-delay 300 >/dev/null
KV_PREPARED=1 kv_start_program
kv_wait_for_text slow-list "4 drive(s), 3 with Opal" 30
deadline=$((SECONDS + 10))
until kv_screenshot slow-page && read -r x y < <(primary_button slow-page); do
  [ "$SECONDS" -lt "$deadline" ] || kv_fail "no enabled primary button on the page: $KV_SHOTS/slow-page.png"
  sleep 0.2
done
xdotool mousemove --window "$KV_WINDOW" "$x" "$y"
# A refresh can end between the look and the click: then the click proves
# nothing, and the next refresh is taken.
held=""
for _ in 1 2 3 4 5; do
  deadline=$((SECONDS + 10))
  until kv_screenshot refreshing && [ -z "$(primary_button refreshing)" ]; do
    [ "$SECONDS" -lt "$deadline" ] || kv_fail "no refresh showed within 10 s"
    sleep 0.05
  done
  xdotool click 1
  kv_screenshot clicked
  if [ -z "$(primary_button clicked)" ]; then held=1; break; fi
  sleep 0.5
  kv_screenshot clicked-late
  if kv_text clicked-late | grep -qF "keep the recovery key safe."; then
    kv_key Escape
  fi
done
[ -n "$held" ] || kv_fail "no click landed while a refresh ran"
kv_wait_for_text held-click "keep the recovery key safe." 10

kv_stop
echo "window test: ok (screenshots in $KV_SHOTS)"
