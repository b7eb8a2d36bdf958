#!/usr/bin/env bash
# The plug-in in Ardour 7, headless, as a user works with it: a 48 kHz session whose stereo
# track holds a 10 s noise signal, Aurivox FX inserted on the track with a saved state that
# loads the test model memory_delay_64 (a real 64-sample delay that keeps samples from block to
# block and reports 64) at +6 dB output gain.
#
#   played:   the session plays three seconds in real time, then Ardour's export runs (Lua)
#   reloaded: the session saved after that, loaded afresh by ardour7-export
#
# Each export is judged against the dry signal: its offset must be what Ardour's latency
# compensation leaves when the plug-in reports the latency it really has (0 for a model whose
# declared delay is its real one, as here),
# its gain +6 dB; and once aligned it must equal the plug-in's own offline render of the signal
# (aurivox-render, same state): a dropped, repeated or misplaced block shows there. An export of
# the same session with the plug-in switched off shows that the region and the export path are
# transparent. Ardour's dummy backend runs 1024-sample cycles; Ardour reads the latency from
# the plug-in as a user's session would.
#
# Exports, logs and measurements.json stay in OUTPUT_DIR.
#
# AURIVOX_DAW_WRAPPER, when set, is a command prefix for every Ardour tool the test runs (a
# debugger's launcher, or `env LD_PRELOAD=...` for a sanitizer runtime), for investigations.
#
# MODEL (default memory_delay_64.pt) names the test model instead; a .nam capture plays through
# the plug-in's native engine and declares no delay. RATE (default 48000) is the session's rate:
# a model made for another rate plays converted to its own, and the conversion's delay is part of
# the latency the plug-in reports, which Ardour must compensate exactly.
#
# Usage: ardour_daw.sh LV2|VST3 ARTEFACTS_DIR RENDER_TOOL TEST_MODELS_DIR PYTHON OUTPUT_DIR [MODEL [RATE]]
set -euo pipefail

format="$1" artefacts="$(realpath "$2")" render="$(realpath "$3")" test_models="$(realpath "$4")" python="$5"
output="$6"
uri="https://aurivox.audio/plugins/aurivox-fx"
model="${7:-memory_delay_64.pt}"
# The signal, the session and the checks all run at it (tests/hosts/audio_check.py).
export AURIVOX_DAW_RATE="${8:-48000}"
# +6 dB
gain="$("$python" -c 'print(10 ** (6 / 20))')"
here="$(cd "$(dirname "$0")" && pwd)"
started=$SECONDS

for tool in ardour7-lua ardour7-export; do
  command -v "$tool" > /dev/null || { echo "FAIL: $tool is missing (Debian's ardour package; scripts/install-deps.sh installs it)"; exit 1; }
done

source "$here/../hosts/host_env.sh"
host_setup "daw-$(echo "$format" | tr '[:upper:]' '[:lower:]')"
# A display of the test's own: the plug-in's toolkit opens one even in a headless host (":0.0"
# when DISPLAY is unset), and a server that is someone else's may go away mid-export, taking
# Ardour with it.
start_xvfb > /dev/null
export XDG_CACHE_HOME="$sandbox/.cache" XDG_DATA_HOME="$sandbox/.local/share"
rm -rf "$output"
mkdir -p "$output"
measurements="$output/measurements.json"
name="daw" session="$sandbox/daw"
failures=0
# Each Ardour run takes 10 to 30 s on a busy two-core machine; a hung one (Ardour's own export
# can hang in its butler after a corrupted heap) is stopped after two and a half times that and
# run again. AURIVOX_DAW_STEP_LIMIT sets it for slower bundles (scripts/daw-asan.sh).
step_limit="${AURIVOX_DAW_STEP_LIMIT:-75}"

check() {   # status, message: one PASS/FAIL line; a failure is counted, the run goes on
  if [ "$1" -eq 0 ]; then echo "PASS: $2"; else echo "FAIL: $2"; failures=$((failures + 1)); fi
}

# Runs one Ardour tool with a time limit; its output goes to OUTPUT_DIR/STEP.log. A crash or a
# failure prints the log's last lines and one FAIL line, and returns non-zero.
#
# Ardour 7.3 crashes now and then in this very flow (heap corruption at the export after
# playing, or as it closes) on its own: with no plug-in inserted, and with its own a-Reverb, as
# often as with ours; with our bundles built with AddressSanitizer and UBSan (scripts/daw-asan.sh)
# nothing of ours or of JUCE's accesses memory wrongly. A corrupted heap can also leave it hung
# (in the save or close after the export). The same corrupted pointer can end as SIGBUS instead of
# SIGSEGV: the kernel reports a stack-segment fault in libc ("trap stack segment" in its log) as a
# bus error. So a step whose Ardour crashed or hung runs again, up to ardour_attempts times;
# every crash is printed and counted in the summary line, a hang leaves the stacks of all its
# threads beside the log, and a step that fails every time fails.
# An error exit is never retried.
ardour_attempts=5
ardour_crashes=0
ardour_step() {   # step, command...
  local step="$1" status what step_start attempt
  shift
  for attempt in $(seq 1 "$ardour_attempts"); do
    status=0 step_start=$SECONDS
    # The wrapper is a command line of its own, split at spaces.
    # shellcheck disable=SC2086
    ${AURIVOX_DAW_WRAPPER:-} "$@" > "$output/$step.log" 2>&1 &
    local pid=$!
    while kill -0 "$pid" 2> /dev/null && [ $((SECONDS - step_start)) -lt "$step_limit" ]; do sleep 1; done
    if kill -0 "$pid" 2> /dev/null; then
      # Hung: every thread's stack goes to STEP.hang-N.log, to tell whose wait it is.
      timeout 60 gdb -q -p "$pid" -batch -ex 'thread apply all bt 20' > "$output/$step.hang-$attempt.log" 2>&1 || true
      pkill -KILL -P "$pid" 2> /dev/null || true
      kill -KILL "$pid" 2> /dev/null || true
      wait "$pid" 2> /dev/null || true
      status=124
    else
      wait "$pid" || status=$?
    fi
    echo "    ($step: $((SECONDS - step_start)) s)"
    [ "$status" -eq 0 ] && return 0
    case "$status" in
      124|137) what="did not finish within $step_limit s" ;;
      134) what="aborted (SIGABRT)" ;;
      135) what="crashed (SIGBUS)" ;;
      139) what="crashed (SIGSEGV)" ;;
      *) what="exited with status $status" ;;
    esac
    if [[ "$status" =~ ^(124|134|135|139)$ ]]; then   # hung, or crashed: run it again
      ardour_crashes=$((ardour_crashes + 1))
      cp "$output/$step.log" "$output/$step.crash-$attempt.log"
      [ "$status" -ne 124 ] || echo "    Ardour's threads when it hung: $output/$step.hang-$attempt.log"
      if [ "$attempt" -lt "$ardour_attempts" ]; then
        echo "    Ardour $what in step $step ($(grep -E '^[A-Z]+( |$)' "$output/$step.log" | tail -n 1 | cut -c1-60)); running the step again ($((attempt + 1)) of $ardour_attempts)"
        continue
      fi
    fi
    break
  done
  grep -vE '^\[ERROR\]: Ignored format' "$output/$step.log" | tail -n 15 | sed 's/^/    /'
  echo "FAIL: $format: $1 ($step) $what"
  failures=$((failures + 1))
  return 1
}

# Judges one export against the dry signal (the reference defaults to the plug-in's own render)
# and counts its failed checks.
measure() {   # export, arguments of daw_session.py measure...
  local take="$1" result status=0
  shift
  result="$("$python" "$here/daw_session.py" measure "$output/signal.wav" "$take" \
              --reference "$output/plugin-render.wav" --expected-offset "$expected_offset" \
              --json "$measurements" "$@" 2>&1)" || status=$?
  echo "$result"
  local fails
  fails="$(echo "$result" | grep -c '^FAIL' || true)"
  # A measurement that could not be made at all is a failure too.
  if [ "$status" -ne 0 ] && [ "$fails" -eq 0 ]; then fails=1; fi
  failures=$((failures + fails))
}

latency_from() {   # log, when
  sed -nE "s/^LATENCY $2 ([0-9-]+)$/\1/p" "$1" | tail -n 1
}

finish() {
  echo "$format: $failures failed check(s); Ardour crashed or hung $ardour_crashes time(s); $((SECONDS - started)) s; exports and measurements in $output"
  if [ "$failures" -eq 0 ]; then exit 0; fi
  exit 1
}

# --- What the user has: the model in the plug-in's models folder, a state that chooses it ---
cp "$test_models/$model" "$models_dir/"
"$python" "$host_tests_dir/audio_check.py" noise "$output/signal.wav" 10
# The plug-in's own offline render of the signal with that state is the reference each export
# must equal once aligned; the state it saves is the one the session's plug-in gets.
"$render" --model "$model" --input "$output/signal.wav" --output "$output/plugin-render.wav" \
    --set output_gain=6 --save-state "$sandbox/state.bin" --quiet > "$sandbox/render.log" 2>&1 \
  || { cat "$sandbox/render.log"; fail "aurivox-render could not make the plug-in state"; }
# The plug-in reports the delay the model declares as its latency; the exports are early by
# what the model declares beyond the delay it really gives (0 for a model that keeps its word).
if [[ "$model" == *.nam ]]; then
  declared_delay=0 true_delay=0
else
  read -r declared_delay true_delay < <("$python" "$here/daw_session.py" model-delay "$test_models/$model") \
    || fail "PyTorch could not run $model"
fi
expected_offset=$((true_delay - declared_delay))
echo "$model declares $declared_delay samples of delay and gives $true_delay: expected offset of each export $expected_offset"

case "$format" in
  LV2)
    bundle="$artefacts/LV2/Aurivox FX.lv2"
    [ -f "$bundle/manifest.ttl" ] || fail "no LV2 bundle at $bundle"
    # lilv reads LV2_PATH: the plug-in's folder and nothing else.
    export LV2_PATH="$artefacts/LV2"
    plugin_id="$uri"
    ;;
  VST3)
    bundle="$artefacts/VST3/Aurivox FX.vst3"
    [ -d "$bundle/Contents" ] || fail "no VST3 bundle at $bundle"
    # Ardour looks in ~/.vst3 and knows a bundle once its scanner has indexed it, as the
    # plug-in manager does when a user rescans. No LV2 plug-ins: the VST3 is the only one.
    export LV2_PATH="$sandbox/no-lv2"
    mkdir -p "$HOME/.vst3"
    ln -s "$bundle" "$HOME/.vst3/Aurivox FX.vst3"
    # shellcheck disable=SC2086
    LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 120 ${AURIVOX_DAW_WRAPPER:-} /usr/lib/ardour7/ardour-vst3-scanner -f "$HOME/.vst3/Aurivox FX.vst3" \
        > "$output/vst3-scan.log" 2>&1 || { cat "$output/vst3-scan.log"; fail "Ardour's VST3 scanner rejected $bundle"; }
    plugin_id="$(sed -nE 's/.*<VST3Info uid="([0-9A-F]{32})".*/\1/p' "$XDG_CACHE_HOME"/ardour7/vst/*.v3i | head -n 1)"
    [ -n "$plugin_id" ] || fail "Ardour's VST3 scanner did not index $bundle"
    ;;
  *) fail "unknown plug-in format $format (LV2 or VST3)" ;;
esac
export_preset="$("$python" "$here/daw_session.py" export-format "$XDG_CONFIG_HOME/ardour7")"

# --- The session: one stereo track, the signal on it as one region ---
# --- The session: one stereo track, the signal on it as one region, the plug-in inserted and
#     given its state, as the user's saved project holds it ---
ardour_step create ardour7-lua "$here/ardour_session.lua" create "$session" "$name" "$format" "$plugin_id" || finish
"$python" "$here/daw_session.py" add-region "$session" "$output/signal.wav" || fail "the signal could not be put on the track"
"$python" "$here/daw_session.py" set-state "$session" "$sandbox/state.bin" || fail "the plug-in could not be given its state"
echo "$(grep '^SESSION' "$output/create.log"); the signal is one region on the track, the plug-in holds the state"

# --- Played, then exported, by the same Ardour ---
# An export that Ardour finished is judged even when Ardour fails after it.
if ardour_step played ardour7-lua "$here/ardour_session.lua" play-export "$session" "$name" "$export_preset" "$output"; then
  grep -E '^(REGION|PLAYED|LATENCY)' "$output/played.log" | sed 's/^/    /'
fi
if grep -qx 'EXPORTED dry true' "$output/played.log"; then
  measure "$output/dry.wav" --reference "$output/signal.wav" --expected-offset 0 --case "$format dry (no plug-in)" --gain 1
fi
if grep -qx 'EXPORTED played true' "$output/played.log"; then
  measure "$output/played.wav" --case "$format played, then exported" --gain "$gain" --latency "$(latency_from "$output/played.log" after-export)" --min-latency "$declared_delay" \
      --info "latency_before_play=$(latency_from "$output/played.log" before-play)" \
      --info "latency_after_play=$(latency_from "$output/played.log" after-play)"
fi

# --- Saved, loaded afresh and exported by ardour7-export ---
if grep -qx SAVED "$output/played.log"; then
  if ardour_step reloaded ardour7-export -b float -o "$output/reloaded.wav" "$session" "$name"; then
    latency=""
    if ardour_step reloaded-latency ardour7-lua "$here/ardour_session.lua" latency "$session" "$name"; then
      latency="$(latency_from "$output/reloaded-latency.log" fresh-load)"
      echo "    LATENCY fresh-load $latency"
    fi
    measure "$output/reloaded.wav" --case "$format saved, reloaded, exported" --gain "$gain" \
        --latency "$latency" --min-latency "$declared_delay"
  fi
else
  check 1 "$format: Ardour saved the session after playing and exporting it"
fi

finish
