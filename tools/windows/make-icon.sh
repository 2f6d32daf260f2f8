#!/usr/bin/env bash
# Writes the window icon as an .ico file for the program's resource:
# make-icon.sh OUT.ico. The icon is drawn by the program's own icon code,
# built for this machine; without that code there is no icon (exit 1).
set -euo pipefail
cd "$(dirname "$0")/../.."
exit 1
