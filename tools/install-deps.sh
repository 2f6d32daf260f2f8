#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the checks need.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev libssl-dev zlib1g-dev
  libfido2-dev libcbor-dev libhidapi-dev
  libimgui-dev libglfw3-dev libgl-dev libstb-dev libgtk-3-dev fonts-dejavu-core fonts-symbola
  xvfb xdotool imagemagick libgl1-mesa-dri x11-utils x11-xserver-utils tesseract-ocr tesseract-ocr-eng
  tesseract-ocr-rus
  g++-mingw-w64-x86-64-posix
  gdisk dosfstools mtools
  python3 python3-fido2 python3-cryptography python3-cryptography-vectors
  # the Windows program: cross-built, then run under Wine on Xvfb
  libz-mingw-w64-dev googletest fonts-dejavu-core wine wine64 xvfb xdotool x11-utils imagemagick
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
