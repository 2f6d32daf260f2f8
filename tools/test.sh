#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test and check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/check-layers.sh
bash tools/build.sh
build="${KELVARET_BUILD_DIR:-build}"
(cd "$build" && ctest --output-on-failure --parallel "$(nproc)" --timeout 300)
bash tools/mingw-check.sh
# The real window under Xvfb.
bash tests/window/window_test.sh
# The whole road of the program in the window under Xvfb.
bash tests/window/road_test.sh
