#!/usr/bin/env bash
# Checks what was built as kelvaret.exe: check-exe.sh EXE [ICON_EXPECTED]
# 64-bit, GUI subsystem, only KnownDLLs imported at load time, and the manifest (and
# icon, when one was made) as resources.
set -euo pipefail
exe="$1" want_icon="${2:-0}"
dump=$(x86_64-w64-mingw32-objdump -p "$exe")
fail() { echo "windows: $exe: $*" >&2; exit 1; }

grep -qE '^Magic[[:space:]]+020b' <<<"$dump" || fail "not a 64-bit (PE32+) executable"
grep -qE '^Subsystem[[:space:]]+00000002' <<<"$dump" || fail "not a GUI-subsystem program"

# At load time only Windows' KnownDLLs (and ntdll), which the loader never
# looks for in the program's folder: no C++ runtime, threads library or
# third-party DLL, and every other system DLL delay-loaded.
known_dlls=(advapi32 comdlg32 gdi32 imm32 kernel32 msvcrt ntdll ole32 oleaut32 setupapi shell32 shlwapi user32
  ws2_32)
while read -r dll; do
  lower=$(tr '[:upper:]' '[:lower:]' <<<"${dll%.[dD][lL][lL]}")
  [[ " ${known_dlls[*]} " == *" $lower "* ]] || fail "imports $dll at load time, which is not one of Windows' KnownDLLs"
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")

# Top-level resource types: 24 the manifest, 14 the icon group.
types=$(sed -n 's/^[0-9a-f]\{3\}   Entry: ID: 0x0*\([0-9a-f]*\),.*/\1/p' <<<"$dump")
grep -qx 18 <<<"$types" || fail "has no manifest resource"
if [ "$want_icon" = 1 ]; then grep -qx e <<<"$types" || fail "has no icon resource"; fi
rsrc=$(mktemp)
trap 'rm -f "$rsrc"' EXIT
x86_64-w64-mingw32-objcopy -O binary --only-section=.rsrc "$exe" "$rsrc"
grep -aq 'level="requireAdministrator"' "$rsrc" || fail "its manifest does not require administrator rights"
grep -aq 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$rsrc" ||
  fail "its manifest does not ask for the common controls 6"
grep -aq '<dpiAwareness[^>]*>PerMonitorV2' "$rsrc" || fail "its manifest does not declare per-monitor-v2 DPI awareness"
# The supportedOS of Windows 10 and 11, inside the compatibility section.
grep -aqzE '<compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">[[:space:]]*<application>[[:space:]]*<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"/>' "$rsrc" ||
  fail "its manifest does not declare Windows 10 and 11 as supported systems"
echo "windows: $exe is a static 64-bit GUI program with its manifest"
