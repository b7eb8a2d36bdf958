#!/usr/bin/env bash
# The demo model playing in Debian's jalv through the LV2 bundle, at 512 frames on a private
# JACK server (dummy driver): once it plays, the thread that runs the model takes no page
# faults. Through malloc its calls fault about 200 fresh pages in per block (the memory their
# tensors freed went back to the system after each call); the plug-in's tensor cache keeps it.
#
# Usage: lv2_jalv_model_memory.sh LV2_DIR RENDER_TOOL DEMO_MODEL PYTHON
set -euo pipefail

lv2_dir="$(realpath "$1")" render="$(realpath "$2")" demo="$(realpath "$3")" python="$4"
model="$(basename "$demo")"
seconds=10

source "$(dirname "$0")/host_env.sh"
jack_frames=512
host_setup lv2-jalv-memory
export LV2_PATH="$lv2_dir"

# A saved state that chooses the demo model from the models folder.
cp "$demo" "$models_dir/"
"$python" "$host_tests_dir/audio_check.py" noise "$sandbox/input.wav" 1
save_lv2_preset "$render" "$python" "$model" "$sandbox/input.wav" "$sandbox/preset"

start_jack
start_jalv "$sandbox/preset"
wait_for_ports '^aurivox:audio_(in|out)_[12]$' 4 "$jalv_pid" || { cat "$sandbox/jalv.log"; fail "jalv did not register the plug-in's audio ports"; }

# Each of jalv's threads: id, CPU ticks (user + system), minor page faults, name.
threads() {
  local task
  for task in /proc/"$jalv_pid"/task/*; do
    # The name is in parentheses and may hold spaces: the fields are counted after it.
    awk -v id="${task##*/}" '{ sub(/^.*\) /, ""); print id, $12 + $13, $8 }' "$task/stat" 2>/dev/null || true
  done | sort -k1,1
}
# The busiest thread between two snapshots, "id ticks faults", from their differences.
busiest() {
  join "$1" "$2" | awk '{ print $1, $4 - $2, $5 - $3 }' | sort -k2,2nr | head -n 1
}

# The model plays once a thread keeps busy (it loads on the plug-in's own job after the state).
playing=""
for _ in $(seq 1 20); do
  threads > "$sandbox/before"; sleep 1; threads > "$sandbox/after"
  read -r _ ticks _ < <(busiest "$sandbox/before" "$sandbox/after")
  [ "${ticks:-0}" -ge 3 ] && { playing=yes; break; }
  kill -0 "$jalv_pid" 2>/dev/null || { cat "$sandbox/jalv.log"; fail "jalv exited"; }
done
[ -n "$playing" ] || { cat "$sandbox/jalv.log"; fail "no thread of jalv runs the model"; }
sleep 2   # past the first calls, which fill the cache

threads > "$sandbox/before"; sleep "$seconds"; threads > "$sandbox/after"
read -r thread ticks faults < <(busiest "$sandbox/before" "$sandbox/after")
blocks=$((seconds * 48000 / jack_frames))
name="$(cat /proc/"$jalv_pid"/task/"$thread"/comm 2>/dev/null || echo '?')"
per_block="$(awk -v f="$faults" -v b="$blocks" 'BEGIN { printf "%.2f", f / b }')"
echo "the model's thread ($name): $ticks CPU ticks and $faults page faults over $blocks blocks ($per_block per block)"

[ "$ticks" -ge 20 ] || fail "the model's thread ran for only $ticks ticks in $seconds s: the model is not playing"
awk -v f="$faults" -v b="$blocks" 'BEGIN { exit !(f < b) }' \
  || fail "the model's thread takes $per_block page faults per block: its tensors' memory is not reused"
echo "PASS: the model plays in jalv without page faults ($per_block per block)"

kill -INT "$jalv_pid"
for _ in $(seq 1 100); do kill -0 "$jalv_pid" 2>/dev/null || break; sleep 0.1; done
status=0
stop_process "$jalv_pid" || status=$?
[ "$status" -eq 0 ] || { cat "$sandbox/jalv.log"; fail "jalv exited with status $status"; }
echo "PASS: jalv quit cleanly"
