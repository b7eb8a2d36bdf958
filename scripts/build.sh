#!/usr/bin/env bash
# Configures and builds everything (plug-in formats, tools, tests, benchmarks, the page)
# into one build tree. Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${AURIVOX_BUILD_DIR:-build}"

# ccache's settings (paths hashed relative to the checkout, so that a fresh clone reuses an
# earlier build's objects) come with the compiler launcher: cmake/Ccache.cmake.
build_type="${AURIVOX_BUILD_TYPE:-Release}"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@"
if [ -n "${AURIVOX_BUILD_TARGET:-}" ]; then
  cmake --build "$build_dir" --parallel "${AURIVOX_JOBS:-2}" --target "$AURIVOX_BUILD_TARGET"
else
  cmake --build "$build_dir" --parallel "${AURIVOX_JOBS:-2}"
fi
