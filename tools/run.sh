#!/usr/bin/env bash
# Installs what is needed, builds, and runs Kelvaret on the emulated computer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
exec "${KELVARET_BUILD_DIR:-build}/kelvaret" "$@"
