#!/usr/bin/env bash
# Open-ended fuzzing, outside CI: each target (or those named) runs from the committed seeds
# with a random seed for as long as asked. A crash or broken invariant is kept as a new
# regression seed in tests/fuzz/corpus/<target>/, which the test command then replays on
# every run; fix the fault and commit the seed with the fix.
#   bash scripts/fuzz.sh [--minutes N] [--jobs N] [TARGET...]
# Targets: fuzz_state fuzz_page_message fuzz_metadata (default: all). Builds build-asan/ first.
set -uo pipefail
cd "$(dirname "$0")/.."

minutes=10 jobs=1 targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_state fuzz_page_message fuzz_metadata)
for n in "$minutes" "$jobs"; do
  case "$n" in ''|*[!0-9]*|0) echo "fuzz.sh: --minutes and --jobs take a whole number above 0" >&2; exit 2 ;; esac
done

bash scripts/install-deps.sh >/dev/null || exit 1
AURIVOX_BUILD_DIR=build-asan AURIVOX_BUILD_TARGET=AurivoxFuzzers bash scripts/build.sh \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DAURIVOX_SANITIZER=address -DAURIVOX_FUZZING=ON -DAURIVOX_BUILD_UI=OFF -DAURIVOX_BUILD_BENCHMARKS=OFF >/dev/null || exit 1

sanitizers="$PWD/tests/sanitizers"
export ASAN_OPTIONS="detect_leaks=1 allocator_may_return_null=1 suppressions=$sanitizers/asan.supp"
export LSAN_OPTIONS="suppressions=$sanitizers/lsan.supp print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 suppressions=$sanitizers/ubsan.supp"
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14

found=0
for name in "${targets[@]}"; do
  binary="build-asan/tests/fuzz/$name"
  seeds="tests/fuzz/corpus/$name"
  [ -x "$binary" ] || { echo "fuzz.sh: no target $name" >&2; exit 2; }
  work="build-asan/fuzz-explore/$name"
  mkdir -p "$work/corpus"
  max_len="$(grep -oE "aurivox_fuzz_test \($name [0-9]+" tests/fuzz/CMakeLists.txt | awk '{print $3}')"
  echo "== $name: $minutes min, $jobs job(s), corpus $work/corpus"
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  # Seed 0 lets libFuzzer pick a random seed, which it prints first.
  "$binary" -seed=0 -max_total_time=$((minutes * 60)) "${parallel[@]}" \
    -timeout=20 -rss_limit_mb=3072 -max_len="${max_len:-4096}" -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$work/log.txt" 2>&1
  grep -E 'INFO: Seed:|Done [0-9]+ runs' "$work/log.txt" | head -n 2
  for artifact in "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-*; do
    [ -f "$artifact" ] || continue
    seed="$seeds/regression-$(basename "$artifact")"
    cp "$artifact" "$seed"
    echo "$name: new finding kept as $seed"
    found=$((found + 1))
  done
done

if [ "$found" -gt 0 ]; then
  echo "$found finding(s): fix them, then commit the seeds with the fix (the test command replays them)"
  exit 1
fi
echo "no findings"
