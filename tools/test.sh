#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test and check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/check-layers.sh
bash tools/build.sh
build="${KELVARET_BUILD_DIR:-build}"
(cd "$build" && ctest --output-on-failure --parallel "$(nproc)" --timeout 300)
# The real window under Xvfb.
bash tests/window/window_test.sh
# The window at 120, 144 and 192 DPI, and a key name typed in Cyrillic read back by OCR.
bash tests/window/scale_test.sh
bash tests/window/cyrillic_name_test.sh
# The whole road of the program in the window under Xvfb.
bash tests/window/road_test.sh
# The Windows program, from the third-party release archives when they are here.
vendor="${KELVARET_VENDOR_DIR:-../shared/vendor}"
if [ -d "$vendor" ]; then
  KELVARET_VENDOR_DIR="$vendor" bash tools/build-windows.sh
else
  bash tools/mingw-check.sh
  echo "windows: no release archives (KELVARET_VENDOR_DIR unset, no ../shared/vendor): kelvaret.exe not built"
fi
