#!/usr/bin/env bash
# Runs one fuzz target as a CTest test, the same way on every machine:
#   1. every committed seed once (the regression-* seeds among them), each named in the log;
#   2. a fixed number of inputs mutated from those seeds with a fixed random seed.
# Open-ended fuzzing with random seeds and long runs is scripts/fuzz.sh.
#   run_fuzz.sh TARGET SEED_DIR OUT_DIR RUNS MAX_LEN
# New inputs go to OUT_DIR/<name>/corpus (never into the committed seeds); a crash leaves its
# input as OUT_DIR/<name>/crash-* and fails the test. The summary line gives both counts.
set -uo pipefail
target="$1" seeds="$2" out="$3" runs="$4" max_len="$5"
name="$(basename "$target")"
work="$out/$name"
rm -rf "$work"; mkdir -p "$work/corpus"

# -rss_limit_mb: LibTorch and the sanitizers' shadow memory take a good part of it already.
common=(-timeout=20 -rss_limit_mb=3072 -max_len="$max_len" -artifact_prefix="$work/")

mapfile -t seed_files < <(find "$seeds" -maxdepth 1 -type f | LC_ALL=C sort)
"$target" "${common[@]}" "${seed_files[@]}" >"$work/replay.txt" 2>&1
replay_status=$?
replayed="$(grep -c '^Executed ' "$work/replay.txt")"
if [ "$replay_status" -ne 0 ]; then
  cat "$work/replay.txt"
  echo "fuzz $name: a committed seed fails (replayed $replayed of ${#seed_files[@]})" | tee "$work/summary.txt"
  exit "$replay_status"
fi

# -seed fixes libFuzzer's choices; -runs fixes how many inputs it tries.
"$target" "${common[@]}" -seed=1 -runs="$runs" -print_final_stats=1 \
  "$work/corpus" "$seeds" >"$work/log.txt" 2>&1
status=$?
# The log can be long; a failure shows its end, where libFuzzer writes the report.
[ "$status" -eq 0 ] || tail -n 80 "$work/log.txt"

done_runs="$(grep -oE 'Done [0-9]+ runs' "$work/log.txt" | tail -n 1)"
echo "fuzz $name: replayed $replayed seeds; ${done_runs:-no completed run} from seed 1 (exit $status)" | tee "$work/summary.txt"
exit "$status"
