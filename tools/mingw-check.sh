#!/usr/bin/env bash
# Every translation unit of a Windows build must compile with the mingw-w64
# cross compiler. The Windows builds of the third-party libraries are not on
# this machine, so this is a syntax check against their (platform-neutral)
# headers.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=x86_64-w64-mingw32-g++-posix
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
for h in fmt fido.h fido cbor.h cbor openssl hidapi zlib.h zconf.h; do
  [ -e "/usr/include/$h" ] && ln -s "/usr/include/$h" "$shim/$h"
done
# The window's toolkit: Dear ImGui (with its backends), GLFW and stb.
for h in /usr/include/imgui/*; do ln -s "$h" "$shim/$(basename "$h")"; done
for h in GLFW stb; do ln -s "/usr/include/$h" "$shim/$h"; done
# OpenSSL's configuration header lives in the multiarch folder.
mkdir -p "$shim/openssl-arch/openssl"
for f in /usr/include/x86_64-linux-gnu/openssl/*.h; do ln -s "$f" "$shim/openssl-arch/openssl/"; done
mapfile -t sources < <(find src -name '*.cpp' -not -path 'src/platform/emu/*' | sort)
mapfile -t extra < <(find tests/win32 -name '*.cpp' 2>/dev/null | sort)
failed=0
printf '%s\n' "${sources[@]}" "${extra[@]}" | xargs -P "$(nproc)" -I{} sh -c \
  "$cxx -std=gnu++23 -fsyntax-only -DKELVARET_WIN32 -DFMT_HEADER_ONLY -Isrc -isystem '$shim' -isystem '$shim/openssl-arch' {} || { echo 'mingw: {} failed' >&2; exit 255; }" \
  || failed=1
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "mingw: ${#sources[@]} translation units compile for Windows"
