#!/usr/bin/env bash
# Installs what is missing, checks that the C++ sources are formatted (scripts/format.sh --check),
# builds, and runs every test stage:
#   1. the main build: C++ suite, model kit (pytest), render tool, page (Vitest and Chromium),
#      Standalone and LV2 smoke tests, all through CTest;
#   2. the engine and concurrency tests again under ThreadSanitizer, in a build tree of their own;
#   3. every GoogleTest test again under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer,
#      in a clang build tree (build-asan/) that also holds the libFuzzer targets;
#   4. each fuzz target over its committed seeds (tests/fuzz/), then for a fixed number of runs
#      from a fixed random seed, so a commit gets the same answer on every machine.
# The two sanitizer trees are built in the background while the stages before them run.
# Ends with the time of each stage and one line: "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1

logs="$(mktemp -d)"
sanitizer_builds=""
trap '[ -n "$sanitizer_builds" ] && kill "$sanitizer_builds" 2>/dev/null; rm -rf "$logs"' EXIT
passed=0
failed=0

# Each stage's wall time, printed together before the closing line so that a run's cost can be
# compared stage by stage (and a cold compiler cache told from a warm one).
stage_times=()
stage_start=$SECONDS
end_stage() {   # name: records the time since stage_start and starts the next stage
  local seconds=$((SECONDS - stage_start))
  stage_times+=("$1: ${seconds} s")
  echo "$1 stage: ${seconds} s"
  stage_start=$SECONDS
}
print_stage_times() {
  echo "== stage times"
  printf '  %s\n' "${stage_times[@]}" "whole run: ${SECONDS} s"
}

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

# Fails the stage for every report a sanitizer wrote to its log files during it, so that a
# report in a run that a retry then passed is not lost. Files from the browser's helper are
# left out: JUCE forks it from the test process (only the forking thread survives), so
# LeakSanitizer's check at its exit notes "thread ... was not suspended" and cannot see what
# the vanished threads held.
check_sanitizer_reports() {   # stage name, report folder
  local report_files
  report_files="$(grep -lE 'ERROR: |WARNING: ThreadSanitizer|runtime error|SUMMARY: ' "$2"/* 2>/dev/null | xargs -r grep -L 'was not suspended')"
  if [ -n "$report_files" ]; then
    echo "$1: sanitizer reports in $2:"
    echo "$report_files" | xargs head -n 60
    failed=$((failed + 1))
  fi
}

echo "== format"
stage_start=$SECONDS
if ! bash scripts/format.sh --check; then
  echo "format check failed: run scripts/format.sh to format the C++ sources"
  echo "0 passed, 1 failed"; exit 1
fi
end_stage format

echo "== build"
if ! bash scripts/build.sh; then
  echo "0 passed, 1 failed"; exit 1
fi
end_stage "main build"

# The sanitizer trees are built in the background from here on, at idle priority (SCHED_IDLE:
# their compilers run only on a core that nothing else wants). The main tree's tests leave a
# core idle for long stretches (the real-time, host, browser and DAW tests run one at a time,
# and many wait on real time), which a cold build of these trees now uses. Each tree builds
# only the targets its stages run, and takes the main tree's test and demo models
# (AURIVOX_MODELS_FROM) instead of generating and training its own; it lists its tests when
# its stage runs (tests/CMakeLists.txt). A stage waits for its tree, and shows its build's output.
idle="chrt --idle 0"
$idle true 2>/dev/null || idle="nice -n 19"
sanitizer_build() {   # name, build dir, target, configure arguments...
  local name="$1" dir="$2" target="$3" start=$SECONDS rc
  shift 3
  AURIVOX_BUILD_DIR="$dir" AURIVOX_BUILD_TARGET="$target" $idle bash scripts/build.sh "$@" > "$logs/$name-build.log" 2>&1
  rc=$?
  echo "$((SECONDS - start))" > "$logs/$name-build.seconds"
  echo "$rc" > "$logs/$name-build.rc.tmp" && mv "$logs/$name-build.rc.tmp" "$logs/$name-build.rc"
}
await_sanitizer_build() {   # name: waits for that tree, shows its build output; fails with its build
  local name="$1"
  while [ ! -f "$logs/$name-build.rc" ] && kill -0 "$sanitizer_builds" 2>/dev/null; do sleep 2; done
  cat "$logs/$name-build.log" 2>/dev/null
  stage_times+=("$name build: $(cat "$logs/$name-build.seconds" 2>/dev/null || echo '?') s (in the background)")
  [ "$(cat "$logs/$name-build.rc" 2>/dev/null)" = 0 ]
}
(
  sanitizer_build tsan build-tsan AurivoxTests \
    -DAURIVOX_SANITIZER=thread -DAURIVOX_BUILD_UI=OFF -DAURIVOX_BUILD_BENCHMARKS=OFF \
    -DAURIVOX_MODELS_FROM="$PWD/build"
  # One clang tree serves the sanitizer run of the test suite and the fuzz targets: its objects
  # carry libFuzzer's coverage hooks as well, which the test binary leaves unused.
  sanitizer_build asan build-asan AurivoxSanitizerSuite \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DAURIVOX_SANITIZER=address -DAURIVOX_FUZZING=ON -DAURIVOX_BUILD_UI=OFF -DAURIVOX_BUILD_BENCHMARKS=OFF \
    -DAURIVOX_PRECOMPILE_HEADERS=ON -DAURIVOX_MODELS_FROM="$PWD/build"
) &
sanitizer_builds=$!

# Up to three runs per test: the tests that keep real time against the inference thread
# can meet a stalled core on a shared machine now and then; the others pass at the first.
# The Ardour tests (label daw) run here too, alone (RUN_SERIAL): Ardour 7.3 crashes now and
# then in their flow on its own, which tests/daw/ardour_daw.sh meets by running the step again.
run_ctest main build --parallel 2 --repeat until-pass:3
end_stage "main ctest"

tsan_engine_tests='^Threaded(Stress\.|ModelSwap\.(PreparingNever|ReloadsWhile|AMissingFile|ARestore|LoadingBefore|DelaysOutside|MetadataDefaults)|ProcessBlock\.(SteadyState|SilentWhile|ThreeChannel))'

echo "== ThreadSanitizer build"
if await_sanitizer_build tsan; then
  end_stage "waiting for the tsan build"
  # LibTorch's intra-op pool is not instrumented; one thread keeps its hand-overs visible.
  # Reports go to files as well: a report fails the stage even in a test that passes otherwise.
  # allocator_may_return_null: an oversized request fails as it does outside the sanitizer.
  reports="$PWD/build-tsan/test-output/sanitizer-reports"
  rm -rf "$reports"; mkdir -p "$reports"
  export OMP_NUM_THREADS=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 allocator_may_return_null=1 suppressions=$PWD/tests/sanitizers/tsan.supp log_path=$reports/tsan"
  run_ctest thread-sanitizer build-tsan --parallel 2 -L unit
  # Of the tests that play the audio thread, those about threads and flags: the ones that
  # compare audio sample for sample need real-time speed, which instrumented code lacks.
  run_ctest thread-sanitizer-engine build-tsan --repeat until-pass:3 -R "$tsan_engine_tests"
  unset OMP_NUM_THREADS TSAN_OPTIONS
  check_sanitizer_reports thread-sanitizer "$reports"
  end_stage "tsan tests"
else
  failed=$((failed + 1))
  end_stage "waiting for the tsan build (it failed)"
fi

echo "== AddressSanitizer+UndefinedBehaviorSanitizer build (clang, with the fuzz targets)"
if await_sanitizer_build asan; then
  end_stage "waiting for the asan build"
  sanitizers="$PWD/tests/sanitizers"
  # allocator_may_return_null: an oversized request fails as it does outside ASan (LibTorch then
  # throws its own out-of-memory error, which the engine reports), instead of ASan stopping the process.
  export ASAN_OPTIONS="detect_leaks=1 allocator_may_return_null=1 suppressions=$sanitizers/asan.supp"
  export LSAN_OPTIONS="suppressions=$sanitizers/lsan.supp print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 suppressions=$sanitizers/ubsan.supp"
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
  # Reports go to files as well as failing the test: a report in a run that a retry then
  # passes (the real-time tests get three runs) still fails the stage.
  reports="$PWD/build-asan/test-output/sanitizer-reports"
  rm -rf "$reports"; mkdir -p "$reports"
  # Every test of the suite, new ones included (gtest discovery); the real-time ones run alone.
  ASAN_OPTIONS="$ASAN_OPTIONS log_path=$reports/asan" UBSAN_OPTIONS="$UBSAN_OPTIONS log_path=$reports/ubsan" \
    run_ctest address-sanitizer build-asan --parallel 2 --repeat until-pass:3 -L '^(unit|realtime)$'
  check_sanitizer_reports address-sanitizer "$reports"
  end_stage "asan tests"

  run_ctest fuzz build-asan --parallel 2 -L '^fuzz$'
  cat build-asan/test-output/fuzz/*/summary.txt 2>/dev/null
  end_stage fuzz
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS ASAN_SYMBOLIZER_PATH
else
  failed=$((failed + 1))
  end_stage "waiting for the asan build (it failed)"
fi
wait "$sanitizer_builds" 2>/dev/null
sanitizer_builds=""

print_stage_times
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
