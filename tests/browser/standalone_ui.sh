#!/usr/bin/env bash
# The Standalone application as a person uses it: the real program on a private JACK server
# (dummy driver) under Xvfb, its real page in its WebKitGTK browser, driven only by X input
# events from xdotool (clicks, drags, keys): models chosen from the library by clicks, by
# typing a search and Enter, by previous and next, by A/B; a favourite kept across a restart.
# After each step the test looks from the outside:
# the audio through JACK, the files the plug-in writes, the screen's colours, the processes.
# A screenshot of every step is kept in OUT.
#
# Usage: standalone_ui.sh STANDALONE TEST_MODELS_DIR PYTHON OUT
set -euo pipefail

app="$(realpath "$1")" test_models="$(realpath "$2")" python="$3" out="$4"
client="Aurivox FX"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../hosts/host_env.sh"
source "$here/page_driver.sh"
host_setup browser-standalone
check="$host_tests_dir/audio_check.py"
rm -rf "$out"; mkdir -p "$out"

for m in "${page_test_models[@]}"; do cp "$test_models/$m" "$models_dir/"; done
data_dir="$XDG_CONFIG_HOME/Aurivox/AurivoxFX"
log="$data_dir/aurivox.log"

record_xdg_open
write_standalone_settings "$client"

start_jack
start_xvfb
"$python" "$check" noise "$sandbox/input.wav" 4

#------------------------------------------------------------------------------ helpers
host_pid=""

start_app() {
  "$app" > "$sandbox/standalone.log" 2>&1 &
  host_pid=$!
  track "$host_pid"
  wait_for_ports "^$client:(in|out)_[12]\$" 4 "$host_pid" || { cat "$sandbox/standalone.log"; fail "the Standalone did not open JACK"; }
  find_window "$client" "$host_pid"
  wait_for_page "the page is drawn after the start"
}

hear() {   # gain, what: feeds the noise and records the output; it must be the input at gain
  play_and_record "$sandbox/input.wav" "$sandbox/take.wav" "$client:in_%d" "$client:out_%d" 6
  "$python" "$check" compare "$sandbox/input.wav" "$sandbox/take.wav" --gain "$1" --tail 0.5 \
    || fail "$2: the output is not the input at gain $1"
  echo "PASS: $2"
}

#------------------------------------------------------------------------------ steps
start_app
first_web_pid="$(web_pid)"
[ -n "$first_web_pid" ] || fail "no web process runs the page"
shot started >/dev/null

click "${model_button[@]}"
sleep 1
shot model-list >/dev/null
wait_for_page "the model list opened on a drawn page"
expect_page_alive

click "$model_rows_x" "${model_rows_y[2]}"
hear 1.0 "model_delay_64 is heard (the input at 0 dB)"
shot model-chosen >/dev/null
expect_page_alive

drag "${knob_p1[@]}" 0 -60
drag "${knob_p2[@]}" 0 60
press_knob "${knob_output[@]}" "$teal"
keys Down Down Down Down Down Down Down Down Down Down Down Down
shot knobs-turned >/dev/null
hear 0.501 "the output knob turned by the keyboard to -6 dB is heard"
expect_page_alive

click_until_sheet "${save_button[@]}"
keys ctrl+a
xdotool type --delay 40 "E2E take"
keys Return
preset="$data_dir/presets/E2E take.json"
wait_for 10 "saving wrote the preset file" test -s "$preset"
shot preset-saved >/dev/null
"$python" - "$preset" <<'EOF' || fail "the preset does not hold the turned knobs"
import json, sys
p = json.load(open(sys.argv[1]))
values = p["parameters"]
assert p["model_path"] == "model_delay_64.pt", p
assert values["p1"] > 0.55 and values["p2"] < 0.45, values
assert abs(values["output_gain"] + 6) < 0.01, values
print(f"PASS: the preset holds p1 {values['p1']}, p2 {values['p2']}, output {values['output_gain']} dB")
EOF
keys Escape
expect_page_alive

press_knob "${knob_output[@]}" "$teal"
keys Up Up Up Up Up Up Up Up Up Up Up Up
hear 1.0 "the output knob is back at 0 dB"
click "${preset_button[@]}"
sleep 1
shot preset-list >/dev/null
click "${preset_row[@]}"
hear 0.501 "loading the preset brought its -6 dB back"
expect_page_alive

click "${preset_button[@]}"
sleep 1
click "${preset_delete[@]}"
sleep 0.5
shot preset-delete >/dev/null
click "${preset_delete_confirm[@]}"
wait_for 10 "deleting removed the preset file" test ! -e "$preset"
# The focus stays in the sheet when the focused row goes, so Escape closes it at once; the
# folder button below is reached only once the sheet is gone (its overlay takes the click).
keys Escape
shot sheet-closed-after-delete >/dev/null
expect_page_alive

click "${folder_button[@]}"
wait_for 10 "the data folder button started xdg-open" test -s "$sandbox/xdg-open.calls"
[ "$(cat "$sandbox/xdg-open.calls")" = "$data_dir" ] \
  || fail "xdg-open got $(cat "$sandbox/xdg-open.calls" | tr '\n' '|') instead of the one argument $data_dir"
echo "PASS: xdg-open got exactly the data folder as its one argument"
shot data-folder >/dev/null
expect_page_alive

# Another model while audio plays: metadata_n_values brings its own defaults (wet 0.8,
# dry 0.2, output -15 dB), so the end of the take is the input at 0.178.
"$python" "$check" noise "$sandbox/long.wav" 8
( play_and_record "$sandbox/long.wav" "$sandbox/swap.wav" "$client:in_%d" "$client:out_%d" 10 ) &
player=$!
sleep 2
click "${model_button[@]}"
sleep 1
click "$model_rows_x" "${model_rows_y[1]}"
shot second-model-while-playing >/dev/null
wait "$player" || fail "playing and recording during the model change failed"
"$python" "$check" compare "$sandbox/long.wav" "$sandbox/swap.wav" --gain 0.178 --tail 0.5 \
  || fail "after the change while playing, the output is not the second model's"
echo "PASS: the second model, chosen while audio played, is heard"
expect_page_alive

# The library, by keys: typing searches, Enter loads the search's first match.
open_library
xdotool type --delay 60 "delay 64"
sleep 0.5
shot library-search >/dev/null
keys Return
hear 1.0 "model_delay_64, found by typing in the library and loaded by Enter, is heard"
expect_page_alive

# Previous and next step through the library's list: the search emptied first, so the list is
# the whole folder again (delays, metadata_n_values, model_delay_64, unity_capture).
open_library
keys ctrl+a BackSpace
close_library
click "${model_previous[@]}"
hear 0.178 "Previous model brought metadata_n_values back"
click "${model_next[@]}"
hear 1.0 "Next model brought model_delay_64 back"
shot next-previous >/dev/null
expect_page_alive

# A/B: the first click on each empty slot takes what plays (model_delay_64); the level-match
# switch then appears and the other buttons move one place left. Another model goes into B, and
# one click switches between the two, each with its own model and values.
click "${slot_a[@]}"
sleep 0.5
click "${slot_b[@]}"
sleep 0.5
click "${model_previous_matched[@]}"
hear 0.178 "slot B took metadata_n_values"
click "${slot_a_matched[@]}"
hear 1.0 "one click on A brought model_delay_64 back"
shot ab-on-a >/dev/null
click "${slot_b_matched[@]}"
hear 0.178 "one click on B brought metadata_n_values back"
expect_page_alive

# A favourite: its star, clicked, is written to the library's preferences in the data folder
# (it must still show after the restart at the end).
prefs="$data_dir/library/preferences.json"
open_library
click "$star_x" "${model_rows_y[3]}"
wait_for 10 "the star made unity_capture.nam a favourite in $prefs" \
  "$python" -c 'import json, sys; sys.exit(0 if "unity_capture.nam" in json.load(open(sys.argv[1]))["favourites"] else 1)' "$prefs"
shot favourite >/dev/null
close_library
expect_page_alive

# A Neural Amp Modeler capture from the same list: the native engine plays it (a capture whose
# output is its input, fully wet by its own defaults, at 0 dB), and the page names the engine.
click "${model_button[@]}"
sleep 1
shot model-list-with-capture >/dev/null
click "$model_rows_x" "${model_rows_y[3]}"
hear 1.0 "the .nam capture is heard through the native engine"
shot capture-chosen >/dev/null
! grep -q "error loading the model" "$log" || { cat "$log"; fail "a model failed to load"; }
expect_page_alive

# Resizing by the window's corner, as a hand does: to the smallest size and to a large one.
resize_by_corner() {   # dx dy
  local x y w h
  eval "$(xdotool getwindowgeometry --shell "$window")"
  x=$((X + WIDTH - 3)); y=$((Y + HEIGHT - 3))
  xdotool mousemove --sync "$x" "$y" mousedown 1
  local i; for i in 1 2 3 4 5 6 7 8 9 10; do xdotool mousemove --sync $((x + $1 * i / 10)) $((y + $2 * i / 10)); sleep 0.05; done
  xdotool mouseup 1
  sleep 1
}
resize_by_corner -600 -600
wait_for_page "the page is drawn at the smallest size"
locate_editor
[ "$ew" -le 360 ] || fail "the editor did not shrink to its smallest size (${ew}x${eh})"
echo "PASS: the smallest size is ${ew}x${eh}"
shot smallest-size >/dev/null
resize_by_corner 500 500
wait_for_page "the page is drawn at a large size"
locate_editor
[ "$ew" -ge 800 ] || fail "the editor did not grow (${ew}x${eh})"
echo "PASS: a large size is ${ew}x${eh}"
shot large-size >/dev/null
expect_page_alive

# A web process that dies anyway: the editor reloads the page, says so once in the log, and
# the reloaded page is the plug-in's again (its data-folder button reaches the plug-in).
kill -KILL "$first_web_pid"
new_web_process() { local w; w="$(web_pid)"; [ -n "$w" ] && [ "$w" != "$first_web_pid" ]; }

wait_for 10 "a new web process runs the page" new_web_process
wait_for_page "the reloaded page is drawn"
[ "$(grep -c "web process" "$log")" -eq 1 ] || { cat "$log"; fail "the log should say once that the web process ended"; }
echo "PASS: the log says once: $(grep "web process" "$log")"
shot reloaded-after-crash >/dev/null
locate_editor
# The panel scales with the window: the button sits at the same fraction of the page. The
# screen may still show the old page's last picture while the new one loads, so the click is
# repeated (as a person would) until the plug-in has been reached, for up to 15 s.
reached=0
for _ in $(seq 1 5); do
  click $(( ${folder_button[0]} * ew / 690 )) $(( ${folder_button[1]} * eh / 750 ))
  for _ in $(seq 1 15); do [ "$(wc -l < "$sandbox/xdg-open.calls")" -ge 2 ] && { reached=1; break; }; sleep 0.2; done
  [ "$reached" = 1 ] && break
done
[ "$reached" = 1 ] || fail "the reloaded page does not reach the plug-in (no second xdg-open)"
echo "PASS: the reloaded page reaches the plug-in (a second xdg-open)"

# No process outlives the application: neither when it is closed, nor when it is killed.
browser="$(browser_pids)"
click_close_button
wait_for 10 "the Standalone quit from its close button" sh -c "! kill -0 $host_pid 2>/dev/null"
gone_within 2 $browser || fail "the page's browser processes outlived the closed application"
echo "PASS: no browser process is left after closing"
saved="$("$python" "$host_tests_dir/juce_state.py" standalone-state "$HOME/.config/$client.settings")"
echo "$saved" | grep -q 'id="model_path" value="unity_capture.nam"' || { echo "$saved"; fail "the saved state lost the capture"; }
echo "$saved" | grep -qE 'id="dry_gain" value="0(\.0+)?"' || { echo "$saved"; fail "the saved state lost the capture's dry gain"; }
echo "PASS: the state saved at quit holds the capture, fully wet"

start_app
browser="$(browser_pids)"
[ -n "$browser" ] || fail "no browser processes after the restart"
open_library
wait_for_colour "$star_x" "${model_rows_y[3]}" 20 "$gold" 15 "the favourite's star is gold after the restart"
echo "PASS: the favourite survived the restart"
shot favourite-after-restart >/dev/null
kill -KILL "$host_pid"
gone_within 2 $browser || fail "the page's browser processes outlived the killed application"
echo "PASS: no browser process is left 2 s after SIGKILL"
! grep -q "web process" "$log" || fail "the restarted page's web process ended: $(grep "web process" "$log")"
echo "PASS: every step done with no web process lost, apart from the one killed on purpose"
