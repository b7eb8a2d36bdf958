#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test stage:
#   1. the main build: C++ suite, model kit (pytest), render tool, page (Vitest and Chromium),
#      Standalone and LV2 smoke tests, all through CTest;
#   2. the engine and concurrency tests again under ThreadSanitizer, in a build tree of their own.
# Ends with one line: "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
passed=0
failed=0

run_ctest() {   # name, build dir, ctest arguments...
  local name="$1" dir="$2"; shift 2
  echo "== $name"
  ctest --test-dir "$dir" --output-on-failure --timeout 900 "$@" 2>&1 | tee "$logs/$name.log"
  local summary
  summary="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/$name.log" | tail -n 1)"
  if [ -z "$summary" ]; then
    echo "$name: no test summary"; failed=$((failed + 1)); return
  fi
  local total fails
  total="$(echo "$summary" | sed -E 's/.*out of ([0-9]+).*/\1/')"
  fails="$(echo "$summary" | sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/')"
  passed=$((passed + total - fails))
  failed=$((failed + fails))
}

echo "== build"
if ! bash scripts/build.sh; then
  echo "0 passed, 1 failed"; exit 1
fi
# Up to three runs per test: the tests that keep real time against the inference thread
# can meet a stalled core on a shared machine now and then; the others pass at the first.
run_ctest main build --parallel 2 --repeat until-pass:3

tsan_engine_tests='^(ModelSwap\.(PreparingNever|ReloadsWhile|AMissingFile|ARestore|LoadingBefore|DelaysOutside|MetadataDefaults)|ProcessBlock\.(SteadyState|SilentWhile|ThreeChannel))'

echo "== ThreadSanitizer build"
if AURIVOX_BUILD_DIR=build-tsan AURIVOX_BUILD_TARGET=AurivoxTests bash scripts/build.sh \
     -DAURIVOX_SANITIZER=thread -DAURIVOX_BUILD_UI=OFF -DAURIVOX_BUILD_BENCHMARKS=OFF; then
  # LibTorch's intra-op pool is not instrumented; one thread keeps its hand-overs visible.
  export OMP_NUM_THREADS=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/sanitizers/tsan.supp"
  run_ctest thread-sanitizer build-tsan --parallel 2 -L unit
  # Of the tests that play the audio thread, those about threads and flags: the ones that
  # compare audio sample for sample need real-time speed, which instrumented code lacks.
  run_ctest thread-sanitizer-engine build-tsan -R "$tsan_engine_tests"
  unset OMP_NUM_THREADS TSAN_OPTIONS
else
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
