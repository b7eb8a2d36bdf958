#!/usr/bin/env bash
# Builds and runs the benchmarks and replaces this machine's current results with the run's:
# Google Benchmark's JSON in bench/results/performance.json and its tables in
# bench/results/performance.md. Extra arguments go to the benchmark binary; a filtered run
# replaces the results with its own part unless AURIVOX_BENCH_RESULTS names it (below). A run
# that fails leaves them as they were.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh > /dev/null
build_dir="${AURIVOX_BUILD_DIR:-build}"
results=bench/results
# AURIVOX_BENCH_RESULTS names the results of a part run on its own (with a filter), so that it
# does not replace the whole run's: scripts/bench.sh with AURIVOX_BENCH_RESULTS=native-engine
# and --benchmark_filter='^(Nam|forwardCpu)' writes bench/results/native-engine.json.
name="${AURIVOX_BENCH_RESULTS:-performance}"
"$build_dir/bench/AurivoxBenchmarks" --benchmark_out="$build_dir/bench-results.json" --benchmark_out_format=json "$@"
/usr/bin/python3 bench/summarize_performance.py "$build_dir/bench-results.json" > "$build_dir/bench-results.md"
cp "$build_dir/bench-results.json" "$results/$name.json"
cp "$build_dir/bench-results.md" "$results/$name.md"
echo "results: $results/$name.json, tables: $results/$name.md"
