#!/usr/bin/env bash
# Fuzzes the emulated computer's loaders (drive and key state files, CTAP
# requests) with libFuzzer under the address and undefined-behaviour
# sanitizers: bash tools/fuzz.sh [seconds, default 60] [libFuzzer flags...].
# New inputs go to build-fuzz/corpus; the seeds in tests/fuzz/corpus are
# only read. A crash is written to build-fuzz/ as crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
build="${KELVARET_FUZZ_BUILD_DIR:-build-fuzz}"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARET_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$sanitize -fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="$sanitize -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build "$build" --parallel 8 --target kelvaret_fuzz
mkdir -p "$build/corpus" "$build/tmp"
cd "$build"
# The target's scratch files stay in the build folder.
TMPDIR="$PWD/tmp" ./kelvaret_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 "$@" \
  corpus ../tests/fuzz/corpus
