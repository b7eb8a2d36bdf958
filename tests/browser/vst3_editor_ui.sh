#!/usr/bin/env bash
# The VST3's editor in a JUCE-based host (AurivoxVst3Host in editor mode) under Xvfb, worked
# as a person would: a model chosen from the page's list with real clicks while the host plays
# noise through the plug-in; then the library by keys (a search, Enter), previous and next, A/B,
# and a favourite that the next run still shows. What the host sees is read from the outside, through the status
# file it keeps: the model in the plug-in's saved state, the latency the plug-in reports, the
# gain of the audio. Then no process of the page's browser outlives the host, whether the host
# is killed (SIGKILL) or its window is closed. A screenshot of every step is kept in OUT.
#
# Usage: vst3_editor_ui.sh HOST BUNDLE TEST_MODELS_DIR PYTHON OUT
set -euo pipefail

host="$(realpath "$1")" bundle="$(realpath "$2")" test_models="$(realpath "$3")" python="$4" out="$5"
title="Aurivox FX - VST3 test host"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../hosts/host_env.sh"
source "$here/page_driver.sh"
host_setup browser-vst3-editor
rm -rf "$out"; mkdir -p "$out"

for m in "${page_test_models[@]}"; do cp "$test_models/$m" "$models_dir/"; done
log="$XDG_CONFIG_HOME/Aurivox/AurivoxFX/aurivox.log"
status="$sandbox/status"
start_xvfb

#------------------------------------------------------------------------------ helpers
host_pid=""
first_web_pid=""

start_host() {   # name of the run, for its log
  rm -f "$status"
  "$host" --plugin "$bundle" --editor --status "$status" > "$sandbox/host-$1.log" 2>&1 &
  host_pid=$!
  track "$host_pid"
  find_window "$title" "$host_pid"
  wait_for_page "$1: the page is drawn in the host's window"
  first_web_pid="$(web_pid)"
  [ -n "$first_web_pid" ] || fail "no web process runs the page"
}

# True when the Python expression holds for one reading of the status file, whose fields it
# sees as variables (numbers where they are numbers).
status_holds() {   # expression
  [ -s "$status" ] && "$python" - "$status" "$1" <<'EOF'
import sys
fields = {}
for line in open(sys.argv[1]).read().splitlines():
    key, _, value = line.partition("=")
    try:
        fields[key] = float(value)
    except ValueError:
        fields[key] = value
sys.exit(0 if eval(sys.argv[2], {}, fields) else 1)
EOF
}

wait_for_status() {   # seconds, what, expression
  local seconds="$1" what="$2" expression="$3"
  for _ in $(seq 1 $((seconds * 5))); do
    status_holds "$expression" && { echo "PASS: $what ($(tr '\n' ' ' < "$status"))"; return 0; }
    kill -0 "$host_pid" 2>/dev/null || { cat "$sandbox"/host-*.log; fail "$what: the host exited"; }
    sleep 0.2
  done
  echo "status: $(tr '\n' ' ' < "$status" 2>/dev/null)" >&2
  fail "$what (not within $seconds s)"
}

#------------------------------------------------------------------------------ a model chosen by clicks, then SIGKILL
start_host killed
shot started >/dev/null

# The latency the plug-in reports is the model's own delay plus what its inference job's late
# blocks add on a busy machine (up to 0.1 s); the dry path is delayed by the same, so the lag
# at which the output matches the input shows whether the report is true. Without a model the
# wet path is silent: the host hears the dry path, half the input, late by exactly the latency.
wait_for_status 20 "before any model, the host hears the dry path at half the input, as late as reported" \
  "model_path == '' and abs(gain - 0.5) < 0.05 and correlation > 0.99 and latency == lag"

click "${model_button[@]}"
sleep 1
shot model-list >/dev/null
wait_for_page "the model list opened on a drawn page"
expect_page_alive

click "$model_rows_x" "${model_rows_y[2]}"
# model_delay_64 passes its input through unchanged at 0 dB (its defaults) and says it delays
# it by 64 samples: the reported latency is those 64 plus what the audio shows of late blocks.
wait_for_status 30 "the host sees model_delay_64 chosen on the page: in the saved state, its 64 samples in the latency, the input at 0 dB" \
  "model_path == 'model_delay_64.pt' and latency - lag == 64 and lag <= 4800 and abs(gain - 1) < 0.05 and correlation > 0.99"
shot model-chosen >/dev/null
wait_for_page "the page is drawn with the model loaded"
expect_page_alive

# The library, by keys: typing searches, Enter loads the search's first match.
open_library
xdotool type --delay 60 "capture"
keys Return
wait_for_status 30 "the capture found by typing in the library and loaded by Enter is in the host's state" \
  "model_path == 'unity_capture.nam' and abs(gain - 1) < 0.05"
shot library-keys >/dev/null

# Previous and next through the whole folder (the search emptied first).
open_library
keys ctrl+a BackSpace
close_library
click "${model_previous[@]}"
wait_for_status 30 "Previous model loaded model_delay_64" "model_path == 'model_delay_64.pt'"
click "${model_next[@]}"
wait_for_status 30 "Next model loaded the capture again" "model_path == 'unity_capture.nam'"

# A/B: each empty slot takes what plays at its first click; B then gets model_delay_64, and one
# click switches between the two.
click "${slot_a[@]}"
sleep 0.5
click "${slot_b[@]}"
sleep 0.5
click "${model_previous_matched[@]}"
wait_for_status 30 "slot B took model_delay_64" "model_path == 'model_delay_64.pt'"
click "${slot_a_matched[@]}"
wait_for_status 30 "one click on A brought the capture back" "model_path == 'unity_capture.nam'"
click "${slot_b_matched[@]}"
wait_for_status 30 "one click on B brought model_delay_64 back" "model_path == 'model_delay_64.pt' and abs(gain - 1) < 0.05"
shot ab >/dev/null

# A favourite, kept in the data folder; the next run must show it.
prefs="$XDG_CONFIG_HOME/Aurivox/AurivoxFX/library/preferences.json"
open_library
click "$star_x" "${model_rows_y[0]}"
wait_for 10 "the star made delays.pt a favourite in $prefs" \
  "$python" -c 'import json, sys; sys.exit(0 if "delays.pt" in json.load(open(sys.argv[1]))["favourites"] else 1)' "$prefs"
close_library
expect_page_alive

browser="$(browser_pids)"
[ "$(echo "$browser" | wc -w)" -ge 2 ] || fail "expected the browser helper and its web process, found: $browser"
kill -KILL "$host_pid"
gone_within 2 $browser || fail "the page's browser processes outlived the killed host"
echo "PASS: no browser process is left 2 s after the host's SIGKILL"
shot after-kill >/dev/null

#------------------------------------------------------------------------------ the window closed normally
start_host closed
wait_for_status 20 "the host plays through the plug-in" "blocks > 0"
open_library
wait_for_colour "$star_x" "${model_rows_y[0]}" 20 "$gold" 15 "the favourite's star is gold in the next run"
echo "PASS: the favourite survived the host's restart"
shot favourite-after-restart >/dev/null
# By its close button: the keyboard's focus is not the restarted host's window (no window manager).
close_library click
browser="$(browser_pids)"
[ "$(echo "$browser" | wc -w)" -ge 2 ] || fail "expected the browser helper and its web process, found: $browser"
shot before-close >/dev/null
click_close_button
wait_for 10 "the host quit when its window was closed" sh -c "! kill -0 $host_pid 2>/dev/null"
exit_status=0
wait "$host_pid" || exit_status=$?
[ "$exit_status" -eq 0 ] || { cat "$sandbox/host-closed.log"; fail "the host exited with status $exit_status"; }
grep -q "the window was closed" "$sandbox/host-closed.log" || { cat "$sandbox/host-closed.log"; fail "the host did not quit through its window"; }
echo "PASS: the host quit cleanly (status 0)"
gone_within 2 $browser || fail "the page's browser processes outlived the closed host"
echo "PASS: no browser process is left after the window was closed"

! grep -q "web process" "$log" 2>/dev/null || fail "a page's web process ended: $(grep "web process" "$log")"
echo "PASS: no web process was lost in either run"
