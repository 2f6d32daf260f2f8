#!/usr/bin/env bash
# Runs the Windows programs of a Windows build folder under Wine on Xvfb:
# the backend tests, the check mode and the window. wine-tests.sh BUILD_DIR
# Screenshots are kept in BUILD_DIR/screenshots.
set -euo pipefail
out="$1"
root="$(cd "$(dirname "$0")/../.." && pwd)"
shots="$out/screenshots"
mkdir -p "$shots"
rm -f "$shots"/*.png

source "$(dirname "$0")/wine-env.sh"
unset WAYLAND_DISPLAY

tmp=$(mktemp -d)
xvfb_pids=()
cleanup() {
  wineserver -k 2>/dev/null || true
  for pid in "${xvfb_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
# start_display NAME [XVFB-OPTION...]: an Xvfb of its own, which DISPLAY then names.
start_display() {
  local name=$1
  shift
  Xvfb -displayfd 9 -screen 0 1920x1200x24 -nolisten tcp "$@" 9>"$tmp/$name.display" >/dev/null 2>&1 &
  xvfb_pids+=($!)
  for _ in $(seq 100); do [ -s "$tmp/$name.display" ] && break; sleep 0.1; done
  [ -s "$tmp/$name.display" ] || { echo "windows: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$tmp/$name.display")"
}
start_display main

# $fail_more, when set, names a function that adds to the reason.
fail() {
  echo "windows: $*" >&2
  [ -z "${fail_more:-}" ] || "$fail_more" >&2
  exit 1
}
shot() { import -display "$DISPLAY" -window root "$shots/$1.png"; }

# ---- The backend tests -------------------------------------------------------
# They make the bindings folder in the prefix's ProgramData only where there
# is none, and Wine could never take back one left by an earlier run.
rm -rf "$WINEPREFIX/drive_c/ProgramData/Kelvaret"
# sysfs refuses every new folder, root's too: a read-only folder for the tests.
readonly_dir=""
[ -d /sys/kernel ] && ! mkdir /sys/kernel/kelvaret-probe 2>/dev/null && readonly_dir='Z:\sys\kernel'
(cd "$out" && KELVARET_TEST_READONLY_DIR="$readonly_dir" wine kelvaret_win32_tests.exe --gtest_brief=1) ||
  fail "the Windows backend tests failed"

# ---- The check mode ----------------------------------------------------------
# check_mode SHOT EXE [ARGS]: the report box is read, its button pressed, and
# the program must end with exit code 1 (Wine has no supported drive).
# The program is started from $run_dir ($out unless set).
check_mode() {
  local shot_name="$1" exe="$2"
  shift 2
  # Wine's own complaints (a stand-in uxtheme lacks what its comctl32 calls)
  # go to a file, not to the test's output.
  (cd "${run_dir:-$out}" && exec timeout 120 wine "$exe" "$@" 2>"$shots/$shot_name.wine.log") &
  local pid=$!
  local box
  box=$(cd "$out" && wine kelvaret_probe.exe box "Kelvaret check: no supported drive found" | tr -d '\r') ||
    fail "$exe${*:+ $*} showed no message box \"Kelvaret check: no supported drive found\": $box"
  shot "$shot_name"
  echo "$box" | sed "s/^/windows: $shot_name: /"
  local texts first disks refused x y label rc=0
  texts=$(sed -n 's/^text: //p' <<<"$box")
  [ "$(tail -n1 <<<"$texts")" = "Ctrl+C copies this text." ] || fail "the report does not end with its copy hint"
  first=$(head -n1 <<<"$texts")
  if [ "$first" != "No drives were found. Run the check as administrator." ]; then
    # What Wine opens instead of a drive: each is listed and not supported.
    disks=$(grep -c '^Disk [0-9]* · ' <<<"$texts" || true)
    refused=$(grep -c '^  ✘ Not supported: no TCG Opal' <<<"$texts" || true)
    [ "$disks" -ge 1 ] && [ "$disks" = "$refused" ] || fail "unexpected report: $texts"
  fi
  read -r _ x y label < <(grep '^button: ' <<<"$box")
  [ "$label" = "OK" ] || fail "the box's button is \"$label\", not OK"
  xdotool mousemove "$x" "$y" click 1
  wait "$pid" || rc=$?
  [ "$rc" = 1 ] || fail "$exe${*:+ $*} ended with $rc, not 1"
  echo "windows: $exe${*:+ $*} showed its report and ended with exit code 1"
}
check_mode check kelvaret.exe --check
# An executable whose name holds "check" runs the check without arguments.
cp "$out/kelvaret.exe" "$out/Kelvaret-Check.exe"
check_mode check-by-name Kelvaret-Check.exe
rm -f "$out/Kelvaret-Check.exe"

# ---- The window --------------------------------------------------------------
title="Kelvaret — Opal drives + FIDO2"
if ! grep -aqF "$title" "$out/kelvaret.exe"; then
  echo "windows: the window is not part of this build yet; its test under Wine is skipped"
  exit 0
fi
log="$WINEPREFIX/drive_c/ProgramData/Kelvaret/opal-debug.log"
# Wine keeps no owner or access list, so a bindings folder left by an earlier
# run could never be taken back: the program makes a new one, as on a fresh
# computer.
fresh_bindings_folder() { rm -rf "$(dirname "$log")"; }
fresh_bindings_folder
# The screen's DPI, as Windows' display settings set it.
set_dpi() { wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null; }
set_dpi 96
# read_first_screen NAME DPI XWINDOW: the texts of the first screen that the
# OCR reads, once the drive list is there, into $tmp/NAME.txt.
first_screen=("drive(s)," "with Opal" "Lock all" "Check key" "Refresh" "backups of bindings")
read_first_screen() {
  local name=$1 dpi=$2 xw=$3 text="" deadline=$((SECONDS + 30))
  while :; do
    import -display "$DISPLAY" -window "$xw" "$shots/$name.png"
    # The OCR reads the window's texts best at four times their size at 96 DPI.
    convert "$shots/$name.png" -resize "$((400 * 96 / dpi))%" -colorspace Gray "$tmp/$name.ocr.png"
    text=$(tesseract "$tmp/$name.ocr.png" - --psm 11 2>/dev/null | tr -s ' \n' ' ')
    grep -qF "with Opal" <<<"$text" && break
    [ "$SECONDS" -lt "$deadline" ] || fail "no drive list in the window at $dpi DPI: $text"
    sleep 0.5
  done
  for want in "${first_screen[@]}"; do
    if grep -qF -- "$want" <<<"$text"; then echo "$want"; fi
  done >"$tmp/$name.txt"
}
(cd "$out" && exec timeout 120 wine kelvaret.exe) &
window_pid=$!
window=$(cd "$out" && wine kelvaret_probe.exe window "$title" | tr -d '\r') || fail "kelvaret.exe opened no window \"$title\""
echo "$window" | sed 's/^/windows: window: /'
grep -qx "client: 960 640" <<<"$window" || fail "the window's inner size is not 960 × 640"
# The icon as the X server got it from Wine: 64 × 64 ARGB, the drawn one
# (a clear corner, the violet square, the white bow).
xwindow=$(xdotool search --name "^$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$title")\$" | head -n1)
icon=$(xprop -id "$xwindow" -notype 32c _NET_WM_ICON | sed 's/^[^=]*= //; s/,//g')
read -r -a argb <<<"$icon"
[ "${argb[0]:-}" = 64 ] && [ "${argb[1]:-}" = 64 ] || fail "the window has no 64 × 64 icon"
pixel() { printf '%08x' "${argb[$((2 + $2 * 64 + $1))]}"; }
[ "$(pixel 0 0 | cut -c1-2)" = 00 ] || fail "the icon's corner is not clear"
[ "$(pixel 30 10)" = ff5b3fd9 ] || fail "the icon is not the violet square"
[ "$(pixel 7 32)" = ffffffff ] || fail "the icon has no white bow"
read_first_screen window-96 96 "$xwindow"
shot window
# The theme drew: the side panel's surface and the accent colour are there.
colours=$(convert "$shots/window.png" -format %c histogram:info:-)
grep -q '#F5F7F9' <<<"$colours" || fail "the window shows no side panel"
grep -q '#5B3FD9' <<<"$colours" || fail "the window shows no accent colour"
(cd "$out" && wine kelvaret_probe.exe close "$title" >/dev/null) || fail "the window could not be asked to close"
rc=0
wait "$window_pid" || rc=$?
[ "$rc" = 0 ] || fail "kelvaret.exe ended with $rc after its window was closed"
grep -q '^==== Kelvaret 0.4.0 started ' "$log" || fail "no start line in $log"
echo "windows: kelvaret.exe opened its window and closed cleanly"

# ---- No DLL from the program's folder ---------------------------------------
# The program runs elevated from wherever it was saved. Stand-ins named as the
# system DLLs that it or its libraries load are planted beside a copy of it
# (its current folder too), and Wine is told to prefer such native DLLs to its
# own: a stand-in that is loaded leaves NAME.dll.loaded beside itself.
planted_names=(hid opengl32 bcrypt dinput8 xinput1_4 xinput1_3 xinput9_1_0 dwmapi shcore cfgmgr32 uxtheme version
  winmm ntmarta)
# What Wine's own DLLs take from the program's folder where Windows does not,
# as NAME:IMPORTER...: Wine's user32 and setupapi import version, its shlwapi
# imports shcore, all before main runs (Windows takes the dependencies of
# these KnownDLLs from the system folder), and its comctl32 delay-loads
# uxtheme through ResolveDelayLoadedAPI, which in Wine 8 does not keep to
# SetDefaultDllDirectories. Each is checked below: kelvaret.exe's import
# table names it nowhere, and the Wine DLL does.
wine_own=(version:user32,setupapi shcore:shlwapi uxtheme:comctl32)
planted="$tmp/planted"
mkdir -p "$planted"
cp "$out/kelvaret.exe" "$planted/kelvaret.exe"
for name in "${planted_names[@]}"; do cp "$out/kelvaret_planted.dll" "$planted/$name.dll"; done
planted_loaded() {
  (cd "$planted" && ls -- *.loaded 2>/dev/null) | sed 's/\.[dD][lL][lL]\.loaded$//' | tr '[:upper:]\n' '[:lower:] '
}
planted_report() { echo "windows: loaded from the program's folder: $(planted_loaded)"; }
fail_more=planted_report
imports=$(x86_64-w64-mingw32-objdump -p "$out/kelvaret.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]')
wine_dll() {
  find "$WINEPREFIX/drive_c/windows/system32" "$WINEPREFIX/drive_c/windows/winsxs" -iname "$1.dll" 2>/dev/null | head -n1
}
# wine_loaded NAME: true when NAME is one of wine_own and its claim holds;
# $importers then names the Wine DLLs that load it.
wine_loaded() {
  local entry importer file
  for entry in "${wine_own[@]}"; do
    [ "${entry%%:*}" = "$1" ] || continue
    grep -qx "$1.dll" <<<"$imports" && fail "kelvaret.exe imports $1.dll"
    for importer in $(tr , ' ' <<<"${entry#*:}"); do
      file=$(wine_dll "$importer")
      [ -n "$file" ] && grep -aqi "$1\.dll" "$file" || fail "Wine's $importer.dll does not name $1.dll"
    done
    importers=${entry#*:}
    return 0
  done
  return 1
}
native_first() { echo "$WINEDLLOVERRIDES;$(IFS=,; echo "$*")=n,b"; }

# The check mode, every stand-in preferred.
WINEDLLOVERRIDES="$(native_first "${planted_names[@]}")" run_dir="$planted" \
  check_mode planted-check "$planted/kelvaret.exe" --check
for name in $(planted_loaded); do
  wine_loaded "$name" || fail "$name.dll was loaded from the program's folder in check mode"
  echo "windows: $name.dll beside the program was loaded by Wine's own ${importers//,/ and }, not by kelvaret.exe"
done
rm -f "$planted"/*.loaded

# The window, with Wine's own DLLs of wine_own taken from Wine: the stand-ins
# would take the place of what its user32 calls.
own_names=()
for entry in "${wine_own[@]}"; do own_names+=("${entry%%:*}"); done
others=()
for name in "${planted_names[@]}"; do [[ " ${own_names[*]} " == *" $name "* ]] || others+=("$name"); done
fresh_bindings_folder
(cd "$planted" && WINEDLLOVERRIDES="$(native_first "${others[@]}");$(IFS=,; echo "${own_names[*]}")=b" \
  exec timeout 120 wine "$planted/kelvaret.exe") &
window_pid=$!
(cd "$out" && wine kelvaret_probe.exe window "$title" >/dev/null) || fail "the planted copy opened no window \"$title\""
sleep 3  # the first drive list
shot planted-window
(cd "$out" && wine kelvaret_probe.exe close "$title" >/dev/null) || fail "the planted copy's window could not be asked to close"
rc=0
wait "$window_pid" || rc=$?
[ "$rc" = 0 ] || fail "the planted copy ended with $rc after its window was closed"
[ -z "$(planted_loaded)" ] || fail "DLLs were loaded from the program's folder in window mode"
echo "windows: kelvaret.exe loaded none of the ${#planted_names[@]} DLLs planted beside it (check mode, window)"
fail_more=""

# ---- No face from the program's folder ---------------------------------------
# The toolkit's faces are built into the program. Damaged ones in "fonts"
# beside a copy of it, with every glyph location past the end of the file
# (which crashed the font reader of a build that read them), change nothing:
# the window opens and reads as at first.
faces="$tmp/faces"
mkdir -p "$faces/fonts"
cp "$out/kelvaret.exe" "$faces/kelvaret.exe"
for face in DejaVuSans.ttf DejaVuSansMono.ttf; do
  python3 "$root/tests/win32/damaged_face.py" "/usr/share/fonts/truetype/dejavu/$face" "$faces/fonts/$face"
done
fresh_bindings_folder
(cd "$faces" && exec timeout 120 wine "$faces/kelvaret.exe") &
window_pid=$!
(cd "$out" && wine kelvaret_probe.exe window "$title" >/dev/null) || fail "the copy beside damaged faces opened no window"
xwindow=$(xdotool search --name "^$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$title")\$" | head -n1)
read_first_screen faces-96 96 "$xwindow"
cmp -s "$tmp/window-96.txt" "$tmp/faces-96.txt" || fail "beside damaged faces the OCR read only: $(cat "$tmp/faces-96.txt")"
(cd "$out" && wine kelvaret_probe.exe close "$title" >/dev/null) || fail "the copy beside damaged faces could not be asked to close"
rc=0
wait "$window_pid" || rc=$?
[ "$rc" = 0 ] || fail "the copy beside damaged faces ended with $rc after its window was closed"
echo "windows: damaged faces in \"fonts\" beside kelvaret.exe changed nothing: its window read as before"

# ---- The window at 144 DPI ---------------------------------------------------
# It opens at 1.5 times its size and reads as at 96 DPI.
set_dpi 144
fresh_bindings_folder
(cd "$out" && exec timeout 120 wine kelvaret.exe) &
window_pid=$!
window=$(cd "$out" && wine kelvaret_probe.exe window "$title" | tr -d '\r') || fail "kelvaret.exe opened no window at 144 DPI"
grep -qx "client: 1440 960" <<<"$window" || fail "at 144 DPI the window's inner size is not 1440 × 960: $window"
xwindow=$(xdotool search --name "^$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$title")\$" | head -n1)
read_first_screen window-144 144 "$xwindow"
[ "$(cat "$tmp/window-96.txt")" = "$(printf '%s\n' "${first_screen[@]}")" ] ||
  fail "at 96 DPI the OCR read only: $(cat "$tmp/window-96.txt")"
cmp -s "$tmp/window-96.txt" "$tmp/window-144.txt" || fail "at 144 DPI the OCR read only: $(cat "$tmp/window-144.txt")"
(cd "$out" && wine kelvaret_probe.exe close "$title" >/dev/null) || fail "the window could not be asked to close"
rc=0
wait "$window_pid" || rc=$?
set_dpi 96
[ "$rc" = 0 ] || fail "kelvaret.exe ended with $rc after its window was closed at 144 DPI"
echo "windows: at 144 DPI kelvaret.exe opened at 1440 × 960 and read as at 96 DPI"

# ---- No OpenGL ---------------------------------------------------------------
# On a display without GLX, Wine's OpenGL has no driver: the program says why
# in a message box that names OpenGL, and ends with exit code 1 once it is closed.
wineserver -k 2>/dev/null || true
start_display no-opengl -extension GLX
fresh_bindings_folder
(cd "$out" && exec timeout 120 wine kelvaret.exe 2>"$shots/no-opengl.wine.log") &
window_pid=$!
box=$(cd "$out" && wine kelvaret_probe.exe box "Kelvaret" | tr -d '\r') || fail "without OpenGL kelvaret.exe showed no message box: $box"
shot no-opengl
echo "$box" | sed "s/^/windows: no-opengl: /"
texts=$(sed -n 's/^text: //p' <<<"$box")
[[ "$(head -n1 <<<"$texts")" == "Kelvaret cannot open its window: "*. ]] || fail "the box does not say why the window cannot open"
grep -qxF "It needs OpenGL 3.0 or later: update the graphics driver, or turn on 3D acceleration in the virtual machine." <<<"$texts" ||
  fail "the box does not name OpenGL 3.0"
read -r _ x y label < <(grep '^button: ' <<<"$box")
[ "$label" = "OK" ] || fail "the box's button is \"$label\", not OK"
xdotool mousemove "$x" "$y" click 1
rc=0
wait "$window_pid" || rc=$?
[ "$rc" = 1 ] || fail "without OpenGL kelvaret.exe ended with $rc, not 1"
echo "windows: without OpenGL kelvaret.exe said why in a message box and ended with exit code 1"
