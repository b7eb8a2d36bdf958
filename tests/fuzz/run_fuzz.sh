#!/usr/bin/env bash
# Runs one fuzz target for a bounded time from its committed seeds, as a CTest test.
#   run_fuzz.sh TARGET SEED_DIR OUT_DIR SECONDS MAX_LEN
# New inputs go to OUT_DIR/<name>/corpus (never into the committed seeds); a crash leaves
# its input as OUT_DIR/<name>/crash-* and fails the test. The log keeps libFuzzer's
# "Done N runs" line, which scripts/test.sh reports.
set -uo pipefail
target="$1" seeds="$2" out="$3" seconds="$4" max_len="$5"
name="$(basename "$target")"
work="$out/$name"
rm -rf "$work"; mkdir -p "$work/corpus"

# -rss_limit_mb: LibTorch and the sanitizers' shadow memory take a good part of it already.
"$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -max_len="$max_len" \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds" 2>&1 | tee "$work/log.txt"
status="${PIPESTATUS[0]}"

runs="$(grep -oE 'Done [0-9]+ runs' "$work/log.txt" | tail -n 1)"
echo "fuzz $name: ${runs:-no completed run} (exit $status)" | tee "$work/summary.txt"
exit "$status"
