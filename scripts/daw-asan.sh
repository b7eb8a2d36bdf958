#!/usr/bin/env bash
# The plug-in formats of the AddressSanitizer tree in Debian's Ardour 7: builds them in
# build-asan/ (AddressSanitizer + UndefinedBehaviorSanitizer, clang), then runs the Ardour test
# (tests/daw/ardour_daw.sh: create, play and export, reload and export) for each format RUNS
# times, with the sanitizer runtime preloaded into every Ardour tool it starts. Ardour itself is
# not instrumented: an invalid access is found when our code, JUCE inside our bundle, or a libc
# function the runtime intercepts (memcpy, free...) makes it, and Ardour's heap is ASan's heap,
# so a block freed twice or written after its end is reported where it happens instead of
# surfacing later inside glibc's malloc.
#
#   scripts/daw-asan.sh [--runs N] [--no-build] [--output DIR] [LV2] [VST3]
#
# Formats: both unless named. RUNS: 3. DIR (no spaces): build-asan/test-output/daw-asan.
# AURIVOX_JOBS: build jobs (2).
#
# DIR/<format>/<run>/ holds the test's output and logs, DIR/<format>/<run>/reports/ the
# sanitizer reports (sanitizer.<pid>, one per process that reported). The summary at the end
# counts the runs whose Ardour crashed, aborted or hung per step and lists each distinct report.
#
# Exit status: 1 when a report names our code (Source/, our modules, JUCE, or our bundle),
# 2 when the runs could not be made, 0 otherwise. A report that names only Ardour or system
# libraries is listed but does not fail.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

runs=3 build=1 output="$root/build-asan/test-output/daw-asan" formats=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --output) output="$(realpath -m "$2")"; shift 2 ;;
    LV2|VST3) formats+=("$1"); shift ;;
    *) echo "usage: $0 [--runs N] [--no-build] [--output DIR] [LV2] [VST3]" >&2; exit 2 ;;
  esac
done
[ ${#formats[@]} -gt 0 ] || formats=(LV2 VST3)
case "$runs" in ''|*[!0-9]*|0) echo "daw-asan.sh: --runs takes a whole number above 0" >&2; exit 2 ;; esac
# The preload list and the wrapper below are split at spaces and colons.
case "$output" in *[[:space:]:]*) echo "daw-asan.sh: the output folder must not hold spaces or colons: $output" >&2; exit 2 ;; esac

tree="$root/build-asan"
for tool in ardour7-lua ardour7-export clang++-14 cc; do
  command -v "$tool" > /dev/null || { echo "daw-asan.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

# --- The instrumented formats, the render tool and the test models, from the same tree ---
if [ "$build" -eq 1 ]; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  if [ ! -f "$tree/CMakeCache.txt" ]; then
    # Configured as scripts/test.sh and scripts/fuzz.sh configure it, so that they share it.
    cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DAURIVOX_SANITIZER=address -DAURIVOX_FUZZING=ON -DAURIVOX_BUILD_UI=OFF -DAURIVOX_BUILD_BENCHMARKS=OFF > /dev/null
  fi
  cmake --build "$tree" --parallel "${AURIVOX_JOBS:-2}" \
    --target AurivoxFX_LV2 AurivoxFX_VST3 aurivox-render AurivoxFX_TestModels
fi
grep -q '^AURIVOX_SANITIZER:STRING=address$' "$tree/CMakeCache.txt" 2>/dev/null \
  || { echo "daw-asan.sh: $tree is not an AddressSanitizer tree" >&2; exit 2; }
artefacts="$tree/AurivoxFX_artefacts/Release"
render="$tree/tools/aurivox-render"
[ -x "$render" ] || { echo "daw-asan.sh: no $render (run without --no-build)" >&2; exit 2; }

# The shared runtime the bundles were linked against (cmake/Sanitizers.cmake); the host never
# links it, so it is preloaded.
runtime="$(clang++-14 -print-file-name=libclang_rt.asan-x86_64.so)"
[ -f "$runtime" ] || { echo "daw-asan.sh: no shared ASan runtime at $runtime" >&2; exit 2; }

rm -rf "$output"
mkdir -p "$output"

# Preloaded into a host that does not link it, the runtime initialises on the host's first
# malloc. In luasession that call comes from libgpg-error's constructor inside bindtextdomain,
# while glibc holds its gettext lock for writing; the runtime's start-up looks up swift_demangle
# and clears the failed lookup with dlerror(), which translates the message and takes that lock
# again, on the same thread, for reading. The lock is left with a negative reader count, and
# Ardour's own bindtextdomain in ARDOUR::init then waits for it forever. With a swift_demangle
# in the global scope the lookup succeeds and dlerror() has no message to translate. The
# runtime calls it only for Swift symbol names, which none of these processes have.
stub="$output/swift-demangle-stub.so"
cc -shared -fPIC -O2 -o "$stub" -x c - <<'EOF'
#include <stddef.h>
char* swift_demangle (const char* name, size_t length, char* out, size_t* outLength, unsigned flags)
{
    (void) name; (void) length; (void) out; (void) outLength; (void) flags;
    return NULL;
}
EOF

symbolizer=""
command -v llvm-symbolizer-14 > /dev/null && symbolizer="$(command -v llvm-symbolizer-14)"

# Frames of ours: our sources (paths are relative to the checkout, -fdebug-prefix-map), our
# modules, JUCE (compiled into the bundle; Ardour does not use it), or the bundle's file when a
# frame could not be symbolised.
ours='(^|[ (/.])Source/|modules/velmarin_browser_integration|/juce/modules/|juce::|Aurivox FX|aurivox'

summary="$output/summary.txt"
: > "$summary"
status=0

for format in "${formats[@]}"; do
  for run in $(seq 1 "$runs"); do
    dir="$output/$format/$run" reports="$output/$format/$run/reports"
    mkdir -p "$reports"
    # ASan stops the process at its first report: the first invalid access is the one that
    # explains what follows. UBSan goes on, so that JUCE's recoverable reports (tests/sanitizers/
    # ubsan.supp names the known ones) do not hide a later memory error; our own code is built
    # with non-recoverable UBSan checks and stops there. Leaks are the host's to find. One
    # log_path for both: the combined runtime reads it from UBSAN_OPTIONS last.
    asan_options="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:log_path=$reports/sanitizer"
    ubsan_options="halt_on_error=0:print_stacktrace=1:suppressions=$root/tests/sanitizers/ubsan.supp:log_path=$reports/sanitizer"
    # The render tool (instrumented, not preloaded) reads the same options.
    export ASAN_OPTIONS="$asan_options" UBSAN_OPTIONS="$ubsan_options"
    [ -z "$symbolizer" ] || export ASAN_SYMBOLIZER_PATH="$symbolizer"
    export AURIVOX_DAW_WRAPPER="env LD_PRELOAD=$runtime:$stub"
    # Instrumented bundles play several times slower: each Ardour step gets 150 s.
    export AURIVOX_DAW_STEP_LIMIT="${AURIVOX_DAW_STEP_LIMIT:-150}"
    echo "== $format run $run/$runs"
    test_status=0
    "$root/tests/daw/ardour_daw.sh" "$format" "$artefacts" "$render" "$tree/test-models" /usr/bin/python3 "$dir" \
      > "$dir.log" 2>&1 || test_status=$?
    unset AURIVOX_DAW_WRAPPER
    grep -E '^(PASS|FAIL)|: [0-9]+ failed check' "$dir.log" | sed 's/^/    /' || true

    # Ardour's steps that crashed, aborted or hung: "step:what" from the test's FAIL lines.
    crashes="$(sed -nE "s/^FAIL: $format: .* \\(([a-z-]+)\\) (crashed|aborted|did not finish|exited with status [0-9]+).*/\\1:\\2/p" "$dir.log" | tr '\n' ' ')"
    echo "$format run $run: test exit $test_status; Ardour: ${crashes:-no crash}" | tee -a "$summary"

    for report in "$reports"/sanitizer.*; do
      [ -f "$report" ] || continue
      if grep -qE "$ours" "$report"; then
        echo "$format run $run: report naming our code: $report" | tee -a "$summary"
        status=1
      else
        echo "$format run $run: report naming only other code: $report" | tee -a "$summary"
      fi
    done
  done
done

# Each distinct report once (UBSan's and ASan's SUMMARY lines), with how many runs met it.
echo
echo "== Distinct reports"
summaries="$(cat "$output"/*/*/reports/sanitizer.* 2>/dev/null | grep -E '^SUMMARY: ' || true)"
if [ -n "$summaries" ]; then
  echo "$summaries" | sort | uniq -c | sort -rn | tee -a "$summary"
  # The first stack of each ASan error, whose frames say where it happened.
  for report in "$output"/*/*/reports/sanitizer.*; do
    [ -f "$report" ] || continue
    if grep -q 'ERROR: AddressSanitizer' "$report"; then
      echo "-- $report"
      sed -n '/ERROR: AddressSanitizer/,/^$/p' "$report" | head -n 40
    fi
  done
else
  echo "none" | tee -a "$summary"
fi
echo "Summary in $summary"
exit "$status"
