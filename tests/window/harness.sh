# The real window under Xvfb, for tests written in bash: source this file.
#
#   kv_start_display                 Xvfb with Mesa's software OpenGL; sets DISPLAY
#   kv_start_program [args…]         build/kelvaret on a fresh emulated computer
#                                    (KV_STATE), waits for its window (KV_WINDOW, KV_PID);
#                                    with KV_PREPARED=1, on the one kv_new_state made
#   kv_new_state                     a fresh state folder (KV_STATE) to prepare with kv_emu
#   kv_screenshot NAME               the window's content into $KV_SHOTS/NAME.png
#   kv_text NAME [geometry]          the text on a screenshot (OCR, dark and light
#                                    text), optionally of a region "WxH+X+Y" in window points
#   kv_find_word NAME WORD           "x y" of the centre of a word on a screenshot
#   kv_find_text NAME "SOME WORDS"   the same for words that follow on one line
#   kv_wait_for_text NAME TEXT [s]   screenshots until the text shows, up to a deadline
#                                    (default 20 s; words are matched without regard to case)
#   kv_pixel NAME X Y                "r,g,b" of one pixel of a screenshot
#   kv_click X Y                     a left click at window coordinates
#   kv_type TEXT / kv_key KEY        typed text / one key (xdotool names: Return, Escape)
#   kv_answer_file_dialog LINE       the next native file dialog takes this answer
#                                    ("cancel" or a path; relative to KV_STATE)
#   kv_cpu_ticks                     processor time of the program so far (1/100 s)
#   kv_emu ARGS…                     the emulated computer's own command on KV_STATE
#   kv_stop                          closes the program and the display (also on exit)
#   kv_fail MESSAGE                  prints the message and exits 1
#
# The build folder is ${KELVARET_BUILD_DIR:-build}; screenshots stay in
# $build/window-test (KV_SHOTS).

KV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
KV_BUILD="$(cd "$KV_ROOT" && realpath -m "${KELVARET_BUILD_DIR:-build}")"
KV_SHOTS="${KV_SHOTS:-$KV_BUILD/window-test}"
KV_TITLE="Kelvaret — Opal drives + FIDO2"
mkdir -p "$KV_SHOTS"
# One thread per OCR: on a busy machine tesseract's thread team waits on its
# slowest member, and one reading takes a minute instead of half a second.
export OMP_THREAD_LIMIT=1

kv_fail() {
  echo "window test: $*" >&2
  exit 1
}

# kv_start_display [SCREEN [XVFB-OPTION...]]: Xvfb, 1280x800x24 unless told.
kv_start_display() {
  local fd_file screen=${1:-1280x800x24}
  shift $(($# > 0 ? 1 : 0))
  fd_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp "$@" 3>"$fd_file" >"$KV_SHOTS/xvfb.log" 2>&1 &
  KV_XVFB_PID=$!
  for _ in $(seq 100); do
    [ -s "$fd_file" ] && break
    sleep 0.1
  done
  [ -s "$fd_file" ] || kv_fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$fd_file")"
  rm -f "$fd_file"
  export LIBGL_ALWAYS_SOFTWARE=1
  # Mesa's software renderer draws on the program's own thread: no pool of
  # rasteriser threads to wake for each frame on a shared machine.
  export LP_NUM_THREADS=0
  export GDK_BACKEND=x11
  unset WAYLAND_DISPLAY
}

kv_new_state() {
  KV_STATE=$(mktemp -d "$KV_BUILD/window-test/state.XXXXXX")
  export KV_STATE
}

kv_start_program() {
  [ "${KV_PREPARED:-}" = 1 ] || kv_new_state
  KELVARET_EMU_STATE="$KV_STATE" "$KV_BUILD/kelvaret" "$@" >"$KV_SHOTS/program.log" 2>&1 &
  KV_PID=$!
  KV_WINDOW=""
  for _ in $(seq 200); do
    KV_WINDOW=$(xdotool search --name "^${KV_TITLE//+/\\+}\$" 2>/dev/null | head -n1 || true)
    [ -n "$KV_WINDOW" ] && break
    kill -0 "$KV_PID" 2>/dev/null || kv_fail "the program ended before its window opened: $(cat "$KV_SHOTS/program.log")"
    sleep 0.1
  done
  [ -n "$KV_WINDOW" ] || kv_fail "no window titled \"$KV_TITLE\""
  # There is no window manager: give the window the keyboard focus, as a
  # desktop does for a new window (the toolkit follows the pointer only then).
  local focused=""
  for _ in $(seq 100); do
    if xwininfo -id "$KV_WINDOW" 2>/dev/null | grep -q "IsViewable"; then
      xdotool windowfocus "$KV_WINDOW" 2>/dev/null || true
      sleep 0.1
      [ "$(xdotool getwindowfocus 2>/dev/null)" = "$KV_WINDOW" ] && focused=1 && break
    fi
    sleep 0.1
  done
  [ -n "$focused" ] || kv_fail "the window never took the keyboard focus"
  export KV_WINDOW KV_PID
}

kv_screenshot() {
  import -window "$KV_WINDOW" "$KV_SHOTS/$1.png" || kv_fail "screenshot $1"
}

# OCR of a screenshot (optionally a region): once as it is and once inverted,
# so that light text on dark buttons is read too. $3 = "tsv" for word boxes.
kv_ocr() {
  local shot="$KV_SHOTS/$1.png" region=${2:-} format=${3:-}
  local crop=()
  [ -n "$region" ] && crop=(-crop "$region" +repage)
  # Four times as large: the size at which the OCR reads the window's small
  # texts best.
  convert "$shot" "${crop[@]}" -resize 400% -colorspace Gray "$KV_SHOTS/$1.ocr.png"
  convert "$KV_SHOTS/$1.ocr.png" -negate "$KV_SHOTS/$1.ocr-inverted.png"
  # Sparse text: a window is a scatter of labels and buttons, not a page.
  tesseract "$KV_SHOTS/$1.ocr.png" - --psm 11 $format 2>/dev/null
  tesseract "$KV_SHOTS/$1.ocr-inverted.png" - --psm 11 $format 2>/dev/null | { [ -n "$format" ] && tail -n +2 || cat; }
}

kv_text() { kv_ocr "$1" "${2:-}"; }

kv_find_word() {
  kv_ocr "$1" "" tsv | awk -F'\t' -v w="$2" 'tolower($12) == tolower(w) { printf "%d %d\n", ($7 + $9 / 2) / 4, ($8 + $10 / 2) / 4; exit }'
}

kv_find_text() {
  kv_ocr "$1" "" tsv | awk -F'\t' -v phrase="$2" '
    BEGIN { n = split(phrase, want, " ") }
    $1 == 5 && $12 != "" {
      if ($3 != block || $4 != par || $5 != ln || $6 <= last) { count = 0 }
      block = $3; par = $4; ln = $5; last = $6
      count++; word[count] = $12; left[count] = $7; top[count] = $8; right[count] = $7 + $9; bottom[count] = $8 + $10
      if (count >= n) {
        ok = 1
        for (i = 1; i <= n; i++) if (tolower(word[count - n + i]) != tolower(want[i])) { ok = 0; break }
        if (ok) {
          l = left[count - n + 1]; t = top[count - n + 1]; r = right[count]; b = bottom[count]
          for (i = count - n + 1; i <= count; i++) { if (top[i] < t) t = top[i]; if (bottom[i] > b) b = bottom[i] }
          printf "%d %d\n", (l + r) / 8, (t + b) / 8; exit
        }
      }
    }'
}

kv_wait_for_text() {
  local name=$1 text=$2 seconds=${3:-20}
  local deadline=$((SECONDS + seconds))
  while :; do
    kv_screenshot "$name"
    kv_text "$name" | tr -s ' \n' ' ' | grep -qiF -- "$text" && return 0
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.5
  done
  kv_fail "\"$text\" never showed; last screen: $KV_SHOTS/$name.png: $(kv_text "$name" | tr -s ' \n' ' ')"
}

kv_pixel() {
  convert "$KV_SHOTS/$1.png" -format "%[fx:int(255*u.p{$2,$3}.r)],%[fx:int(255*u.p{$2,$3}.g)],%[fx:int(255*u.p{$2,$3}.b)]" info:
}

kv_click() {
  xdotool mousemove --window "$KV_WINDOW" "$1" "$2"
  sleep 0.2
  xdotool click 1
  sleep 0.3
}

kv_type() { xdotool type --delay 30 -- "$1"; }
kv_key() {
  xdotool keydown "$1"
  sleep 0.05
  xdotool keyup "$1"
  sleep 0.2
}

kv_answer_file_dialog() { echo "$1" >>"$KV_STATE/file-dialog-answers.txt"; }

kv_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$KV_PID/stat"; }

kv_emu() { KELVARET_EMU_STATE="$KV_STATE" "$KV_BUILD/kelvaret-emu" "$@"; }

kv_stop() {
  if [ -n "${KV_PID:-}" ] && kill -0 "$KV_PID" 2>/dev/null; then
    [ -n "${KV_WINDOW:-}" ] && xdotool windowclose "$KV_WINDOW" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$KV_PID" 2>/dev/null || break; sleep 0.1; done
    kill "$KV_PID" 2>/dev/null || true
    wait "$KV_PID" 2>/dev/null || true
  fi
  KV_PID=""
  if [ -n "${KV_XVFB_PID:-}" ]; then
    kill "$KV_XVFB_PID" 2>/dev/null || true
    wait "$KV_XVFB_PID" 2>/dev/null || true
    KV_XVFB_PID=""
  fi
}
trap kv_stop EXIT
