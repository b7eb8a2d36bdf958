#!/usr/bin/env bash
# Builds and runs the benchmarks; results go to build/bench-results.json (Google Benchmark's
# JSON) and a table on the terminal. Extra arguments go to the benchmark binary.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh > /dev/null
build_dir="${AURIVOX_BUILD_DIR:-build}"
"$build_dir/bench/AurivoxBenchmarks" --benchmark_out="$build_dir/bench-results.json" --benchmark_out_format=json "$@"
echo "results: $build_dir/bench-results.json"
