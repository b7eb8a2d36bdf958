#!/usr/bin/env bash
# The LV2 bundle in Debian's jalv on a private JACK server (dummy driver), as a user runs it:
# jalv loads a saved plug-in state that chooses a test model and sets the output gain to
# +6 dB, lists the eight parameters, reports the model's latency on its latency port, and
# the audio fed by jack-play and recorded by jack-record comes out as the input through the
# model, twice as loud. jalv then quits cleanly.
#
# Usage: lv2_jalv.sh LV2_DIR RENDER_TOOL TEST_MODELS_DIR PYTHON
set -euo pipefail

lv2_dir="$(realpath "$1")" render="$(realpath "$2")" test_models="$(realpath "$3")" python="$4"
model="model_delay_64.pt" model_latency=64

source "$(dirname "$0")/host_env.sh"
host_setup lv2-jalv
export LV2_PATH="$lv2_dir"
check="$host_tests_dir/audio_check.py"

# The saved state: the processor's own state (made by aurivox-render with the model chosen
# from the models folder and output_gain set), in the form JUCE's LV2 wrapper stores it.
cp "$test_models/$model" "$models_dir/"
"$python" "$check" noise "$sandbox/input.wav" 6
save_lv2_preset "$render" "$python" "$model" "$sandbox/input.wav" "$sandbox/preset" --set output_gain=6

start_jack
start_jalv "$sandbox/preset"

wait_for_ports '^aurivox:audio_(in|out)_[12]$' 4 "$jalv_pid" || { cat "$sandbox/jalv.log"; fail "jalv did not register the plug-in's four audio ports"; }
echo "PASS: jalv runs the plug-in with stereo audio ports"

# lv2info shows no parameters (JUCE publishes them as patch:writable properties); jalv reads
# them through lilv and lists them, named "aurivox_fx_<id>".
echo controls >&3
parameters=(p1 p2 p3 p4 wet_gain dry_gain input_gain output_gain)
missing=("${parameters[@]}")
for _ in $(seq 1 50); do
  missing=()
  for id in "${parameters[@]}"; do
    grep -q "_$id = " "$sandbox/jalv.log" || missing+=("$id")
  done
  [ ${#missing[@]} -eq 0 ] && break
  sleep 0.1
done
[ ${#missing[@]} -eq 0 ] || { cat "$sandbox/jalv.log"; fail "jalv does not list the parameters ${missing[*]}"; }
echo "PASS: jalv lists the eight parameters"

# The model loads on the plug-in's own job after the state is restored. jalv passes the
# plug-in's latency port on to JACK as the latency of its ports: while nothing is connected,
# an input port's capture latency is the plug-in's own. That is the model's delay plus what
# the plug-in adds when blocks come back late from its inference job on a busy machine
# (at most 0.1 s).
plugin_latency() {
  jack_lsp -l aurivox:audio_in_1 2>/dev/null | sed -nE 's/.*capture latency = \[ ([0-9]+) .*/\1/p' | head -n 1
}
latency=0
for _ in $(seq 1 300); do
  latency="$(plugin_latency)"; latency="${latency:-0}"
  [ "$latency" -ge "$model_latency" ] && break
  kill -0 "$jalv_pid" 2>/dev/null || { cat "$sandbox/jalv.log"; fail "jalv exited"; }
  sleep 0.2
done
[ "$latency" -ge "$model_latency" ] && [ "$latency" -le $((model_latency + 4800)) ] \
  || { cat "$sandbox/jalv.log"; fail "JACK sees a latency of $latency samples, expected $model_latency (plus at most 4800)"; }
echo "PASS: JACK sees the plug-in's latency through jalv: $latency samples (the model's $model_latency plus $((latency - model_latency)) for late blocks)"

play_and_record "$sandbox/input.wav" "$sandbox/take.wav" "aurivox:audio_in_%d" "aurivox:audio_out_%d" 9
kill -0 "$jalv_pid" 2>/dev/null || { cat "$sandbox/jalv.log"; fail "jalv died while playing"; }

# The model's pass-through at +6 dB with dry_gain 0: twice the input. Without the restored
# state it would be half the input (the dry path), without the output gain the input itself.
"$python" "$check" compare "$sandbox/input.wav" "$sandbox/take.wav" --gain 1.995 --tail 0.5 \
  || fail "the recorded output is not the input through the model at +6 dB"
echo "PASS: the audio went through the model at the restored +6 dB"

# A clean quit: jalv's console stops at SIGINT (not at the end of its input).
kill -INT "$jalv_pid"
status=0
for _ in $(seq 1 100); do kill -0 "$jalv_pid" 2>/dev/null || break; sleep 0.1; done
stop_process "$jalv_pid" || status=$?
[ "$status" -eq 0 ] || { cat "$sandbox/jalv.log"; fail "jalv exited with status $status"; }
echo "PASS: jalv quit cleanly"
