#!/usr/bin/env bash
# The Standalone application on a private JACK server (dummy driver) and a virtual display,
# as a user runs it: its settings file chooses the JACK device and holds a saved plug-in
# state (a test model from the models folder, output gain +6 dB). The application opens
# JACK at start, restores that state, and the audio fed by jack-play and recorded by
# jack-record comes out as the input through the model, twice as loud. SIGINT quits it
# cleanly, and the settings file it saves on the way out still holds the model.
#
# Usage: standalone_jack.sh STANDALONE RENDER_TOOL TEST_MODELS_DIR PYTHON
set -euo pipefail

app="$(realpath "$1")" render="$(realpath "$2")" test_models="$(realpath "$3")" python="$4"
model="model_delay_64.pt"
client="Aurivox FX"

source "$(dirname "$0")/host_env.sh"
host_setup standalone-jack
check="$host_tests_dir/audio_check.py"

# JUCE's Standalone keeps its settings in ~/.config/<name>.settings (never under
# XDG_CONFIG_HOME): the audio device and the plug-in's state, restored at start.
cp "$test_models/$model" "$models_dir/"
"$python" "$check" noise "$sandbox/input.wav" 8
"$render" --model "$model" --input "$sandbox/input.wav" --output "$sandbox/render.wav" \
    --set output_gain=6 --save-state "$sandbox/state.bin" --quiet > "$sandbox/render.log" 2>&1 \
  || { cat "$sandbox/render.log"; fail "aurivox-render could not make the saved state"; }
settings="$HOME/.config/$client.settings"
mkdir -p "$HOME/.config"
"$python" "$host_tests_dir/juce_state.py" standalone-settings "$sandbox/state.bin" "$settings" "$jack_frames"

start_jack
start_xvfb

"$app" > "$sandbox/standalone.log" 2>&1 &
app_pid=$!
track "$app_pid"

wait_for_ports "^$client:(in|out)_[12]\$" 4 "$app_pid" \
  || { cat "$sandbox/standalone.log"; jack_lsp; fail "the Standalone did not open the JACK device from its settings"; }
echo "PASS: the Standalone opened JACK with stereo ports from its settings"

for _ in $(seq 1 100); do
  xwininfo -root -tree 2>/dev/null | grep -q "\"$client\"" && break
  kill -0 "$app_pid" 2>/dev/null || { cat "$sandbox/standalone.log"; fail "the Standalone exited"; }
  sleep 0.2
done
xwininfo -root -tree | grep -q "\"$client\"" || fail "no \"$client\" window appeared"
echo "PASS: the Standalone shows its window"

# The state was restored before the window opened; its model loads on the plug-in's own job.
# Nothing outside shows when that is done, so the take is long and only its second half is
# judged: a model that loads within about five seconds passes.
sleep 1
play_and_record "$sandbox/input.wav" "$sandbox/take.wav" "$client:in_%d" "$client:out_%d" 11
kill -0 "$app_pid" 2>/dev/null || { cat "$sandbox/standalone.log"; fail "the Standalone died while playing"; }

"$python" "$check" compare "$sandbox/input.wav" "$sandbox/take.wav" --gain 1.995 --tail 0.5 \
  || fail "the recorded output is not the input through the model at +6 dB"
echo "PASS: the audio went through the model at +6 dB"

# SIGINT is a normal quit for a JUCE application: it saves its settings and exits with 0.
kill -INT "$app_pid"
for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the Standalone did not quit within 10 s of SIGINT"
status=0
wait "$app_pid" || status=$?
[ "$status" -eq 0 ] || { cat "$sandbox/standalone.log"; fail "the Standalone exited with status $status"; }
echo "PASS: the Standalone quit cleanly"

saved="$("$python" "$host_tests_dir/juce_state.py" standalone-state "$settings")"
echo "$saved" | grep -q "id=\"model_path\" value=\"$model\"" \
  || { echo "$saved"; fail "the settings saved at quit lost the model"; }
echo "$saved" | grep -qE 'id="output_gain" value="6(\.0+)?"' \
  || { echo "$saved"; fail "the settings saved at quit lost the output gain"; }
echo "PASS: the settings saved at quit keep the model and the output gain"
