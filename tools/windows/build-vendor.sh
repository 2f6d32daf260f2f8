#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows program from their
# release archives into a cache: build-vendor.sh VENDOR_DIR CACHE_DIR JOBS.
# Every archive must match both the folder's SHA256SUMS and the checksums
# kept here; the cache is rebuilt only when an archive or this recipe changes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
vendor="$1" cache="$2" jobs="$3"
archives=(libressl-4.1.2 libcbor-0.12.0 libfido2-1.15.0 hidapi-0.14.0 glfw-3.3.8 imgui-1.86)

sums="$vendor/SHA256SUMS"
[ -f "$sums" ] || { echo "windows: $sums is missing" >&2; exit 1; }
for a in "${archives[@]}"; do
  file="$a.tar.xz"
  pinned=$(awk -v f="$file" '$2 == f { print $1 }' "$here/vendor.sha256")
  listed=$(awk -v f="$file" '$2 == f || $2 == "*" f { print $1 }' "$sums")
  [ -f "$vendor/$file" ] || { echo "windows: $vendor/$file is missing" >&2; exit 1; }
  actual=$(sha256sum "$vendor/$file" | cut -d' ' -f1)
  if [ -z "$listed" ] || [ "$actual" != "$listed" ] || [ "$actual" != "$pinned" ]; then
    echo "windows: refusing $vendor/$file: its checksum $actual is not the one expected ($pinned)" >&2
    exit 1
  fi
done

stamp_value=$(cat "$here/vendor.sha256" "$0" "$here/mingw-toolchain.cmake" "$here/imgui/CMakeLists.txt" | sha256sum | cut -d' ' -f1)
prefix="$cache/prefix"
if [ -f "$cache/stamp" ] && [ "$(cat "$cache/stamp")" = "$stamp_value" ]; then
  echo "windows: third-party libraries up to date in $prefix"
  exit 0
fi

rm -rf "$cache"
mkdir -p "$cache/src" "$cache/build" "$prefix"
for a in "${archives[@]}"; do tar -xJf "$vendor/$a.tar.xz" -C "$cache/src"; done

# Only the cache and the mingw sysroot answer pkg-config and find_package.
export KELVARET_WIN_PREFIX="$prefix"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig"
export PKG_CONFIG_PATH=""
export PKG_CONFIG_SYSROOT_DIR=""

build() {
  local name="$1"
  shift
  local log="$cache/build/$name.log"
  if ! { cmake -S "$cache/src/$name" -B "$cache/build/$name" -G Ninja \
           -DCMAKE_TOOLCHAIN_FILE="$here/mingw-toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
           -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" &&
         cmake --build "$cache/build/$name" --parallel "$jobs" &&
         cmake --install "$cache/build/$name"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "windows: building $name failed (log: $log)" >&2
    exit 1
  fi
  echo "windows: built $name"
}

build libressl-4.1.2 -DLIBRESSL_APPS=OFF -DLIBRESSL_TESTS=OFF
build libcbor-0.12.0 -DWITH_EXAMPLES=OFF -DSANITIZE=OFF
build hidapi-0.14.0 -DHIDAPI_WITH_TESTS=OFF
build glfw-3.3.8 -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
build libfido2-1.15.0 -DBUILD_EXAMPLES=OFF -DBUILD_MANPAGES=OFF -DBUILD_TOOLS=OFF -DBUILD_TESTS=OFF \
  -DBUILD_STATIC_LIBS=ON \
  -DCBOR_INCLUDE_DIRS="$prefix/include" -DCBOR_LIBRARY_DIRS="$prefix/lib" -DCBOR_LIBRARIES=cbor \
  -DCRYPTO_INCLUDE_DIRS="$prefix/include" -DCRYPTO_LIBRARY_DIRS="$prefix/lib" -DCRYPTO_LIBRARIES=crypto \
  -DZLIB_INCLUDE_DIRS=/usr/x86_64-w64-mingw32/include -DZLIB_LIBRARY_DIRS=/usr/x86_64-w64-mingw32/lib \
  -DZLIB_LIBRARIES=z
# ImGui has no build of its own: a small project around its sources.
mkdir -p "$cache/src/imgui-project"
cp "$here/imgui/CMakeLists.txt" "$cache/src/imgui-project/"
build imgui-project -DIMGUI_DIR="$cache/src/imgui-1.86"

echo "$stamp_value" >"$cache/stamp"
