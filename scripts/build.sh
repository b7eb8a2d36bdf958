#!/usr/bin/env bash
# Configures and builds everything (plug-in formats, tools, tests, benchmarks, the page)
# into one build tree. Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${AURIVOX_BUILD_DIR:-build}"

# ccache: paths below the checkout are hashed relative to it, so a fresh clone in another
# folder (as CI makes) reuses the objects of an earlier build.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build_type="${AURIVOX_BUILD_TYPE:-Release}"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@"
if [ -n "${AURIVOX_BUILD_TARGET:-}" ]; then
  cmake --build "$build_dir" --parallel "${AURIVOX_JOBS:-2}" --target "$AURIVOX_BUILD_TARGET"
else
  cmake --build "$build_dir" --parallel "${AURIVOX_JOBS:-2}"
fi
