#!/usr/bin/env bash
# The emulated computer must never see the system's own code: its sources may
# include only the platform interface, other emulator files and libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
bad=$(grep -rnE '#include "(util|opal|disk|log|check|key|binding|store|tasks|drive|bootimg|power|app|theme)/' \
        src/platform/emu src/platform/common tools/emuctl 2>/dev/null || true)
if [ -n "$bad" ]; then
  echo "The emulated computer includes the system's own code:" >&2
  echo "$bad" >&2
  exit 1
fi
# Nothing above the platform layer includes the operating system's headers.
bad=$(grep -rnE '#include <(windows|winioctl|ntddscsi|unistd|fcntl|pthread|sys/[a-z]+)\.h>' \
        src --include='*.cpp' --include='*.hpp' | grep -v '^src/platform/' || true)
if [ -n "$bad" ]; then
  echo "Operating-system headers above the platform layer:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "layers: ok"
