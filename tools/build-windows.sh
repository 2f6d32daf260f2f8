#!/usr/bin/env bash
# Cross-builds the Windows program into build-windows/ (or
# $KELVARET_WINDOWS_BUILD_DIR) and tests it under Wine on Xvfb:
#   bash tools/build-windows.sh            build, then test
#   bash tools/build-windows.sh --build    build only
# The third-party release archives come from $KELVARET_VENDOR_DIR (default:
# ../shared/vendor beside the checkout) and are built once into a cache in
# the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
out="${KELVARET_WINDOWS_BUILD_DIR:-build-windows}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
vendor="${KELVARET_VENDOR_DIR:-$root/../shared/vendor}"
jobs="${KELVARET_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}"

bash tools/mingw-check.sh
bash tools/windows/build-vendor.sh "$vendor" "$out/vendor" "$jobs"

# Wine runs a helper of the build (the icon) and then the tests.
source tools/windows/wine-env.sh
cmake -S tools/windows -B "$out/cmake" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/tools/windows/mingw-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKELVARET_WIN_PREFIX="$out/vendor/prefix" -DKELVARET_WINEPREFIX="$WINEPREFIX" >/dev/null
cmake --build "$out/cmake" --parallel "$jobs"
wineserver -k 2>/dev/null || true  # the tests start Wine again with their display

# What is shipped: the program alone (the toolkit's faces are built into it;
# a "fonts" folder of an earlier build is removed). The stand-in boot loader
# of the Linux tests is never put beside it: installed on a real drive it
# would leave a computer that stops in its firmware at every start.
cp "$out/cmake/kelvaret.exe" "$out/kelvaret.exe"
for helper in kelvaret_win32_tests kelvaret_probe; do cp "$out/cmake/$helper.exe" "$out/$helper.exe"; done
cp "$out/cmake/kelvaret_planted.dll" "$out/kelvaret_planted.dll"
rm -rf "$out/fonts" "$out/boot" "$out/BOOTX64.EFI"
icon=0
[ -f "$out/cmake/kelvaret.ico" ] && icon=1
bash tools/windows/check-exe.sh "$out/kelvaret.exe" "$icon"
echo "windows: built $out/kelvaret.exe"

[ "${1:-}" = "--build" ] && exit 0
bash tools/windows/wine-tests.sh "$out"
