#!/usr/bin/env bash
# Renders a fixed set of cases through aurivox-render and prints one line per output:
# "<sha256>  <case>". Two commits that behave alike print the same lines, so a restructuring of
# the code is checked by running this before and after it and comparing:
#   bash scripts/behaviour-hashes.sh > before.txt   (on the old commit)
#   bash scripts/behaviour-hashes.sh | diff before.txt -
# Cases: offline and live, several models (pass-through, delays, a stateful delay that refuses
# other block sizes, parameter echo, trained layers, a model that fails), block sizes that are
# and are not powers of two, parameters set on the command line, and states saved and restored.
# Saved states are hashed without their instance id, which is random by design.
# Live renders use models far faster than real time, so no block is late and the output is
# exact; the script reports a case whose live render counted a late block instead of hashing it.
# Environment: AURIVOX_BUILD_DIR (default build), with the render tool and the test models built.
set -uo pipefail
cd "$(dirname "$0")/.."

build="${AURIVOX_BUILD_DIR:-build}"
render="$PWD/$build/tools/aurivox-render"
models="$PWD/$build/test-models"
[ -x "$render" ] || { echo "behaviour-hashes: $render is not built" >&2; exit 1; }
[ -f "$models/passthrough.pt" ] || { echo "behaviour-hashes: test models are not built in $models" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A home of its own: the render tool keeps its models folder and log under it.
export HOME="$work/home"
mkdir -p "$HOME"

# Two seconds of stereo test signal at 48 kHz: a sine, a chirp and noise from a fixed seed,
# with a stretch of silence and a loud burst.
/usr/bin/python3 - "$work/in.wav" <<'PY'
import math, struct, sys, wave
rate, n = 48000, 96000
state = 12345
def noise():
    global state
    state = (1103515245 * state + 12345) & 0x7fffffff
    return state / 0x7fffffff * 2.0 - 1.0
frames = bytearray()
for i in range(n):
    t = i / rate
    left = 0.4 * math.sin(2 * math.pi * 220 * t) + 0.1 * noise()
    right = 0.3 * math.sin(2 * math.pi * (100 + 2000 * t) * t) + 0.05 * noise()
    if 40000 <= i < 52000:
        left = right = 0.0
    if 70000 <= i < 71000:
        left, right = 0.99, -0.99
    frames += struct.pack("<hh", int(left * 32767), int(right * 32767))
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate); w.writeframes(bytes(frames))
PY

hash_state() {   # file: the state's text with its instance id blanked, hashed
  /usr/bin/python3 - "$1" <<'PY'
import hashlib, re, sys
data = open(sys.argv[1], "rb").read()
data = re.sub(rb'(id="instance_id"[^>]*?value=")[^"]*"', rb'\1"', data)
data = re.sub(rb'(value="[^"]*"[^>]*?id="instance_id")', rb'id="instance_id"', data)
print(hashlib.sha256(data[8:]).hexdigest())
PY
}

status=0
run_case() {   # name, then aurivox-render arguments (without --input/--output)
  local name="$1"; shift
  local out="$work/$name.wav" json
  json="$("$render" --input "$work/in.wav" --output "$out" --quiet --json "$@" 2>"$work/$name.err")"
  local code=$?
  if [ "$code" -ne 0 ] && [ "$code" -ne 3 ]; then
    echo "exit-$code  $name"; return
  fi
  if echo "$json" | grep -qE '"late_blocks": *[1-9]'; then
    echo "late-blocks  $name (rerun: a live render needs an idle machine)"; status=1; return
  fi
  echo "$(sha256sum < "$out" | cut -d' ' -f1)  $name (exit $code)"
}

for block in 64 512 1000; do
  for model in passthrough delays memory_delay_64 params_echo loads_knob_capture loads_conv1d_stack loads_lstm longer_output nan_output fixed_block_512; do
    run_case "offline-$model-b$block" --model "$models/$model.pt" --block "$block" --set p1=0.3 --set p2=0.8
  done
done

for model in passthrough delays params_echo memory_delay_64; do
  run_case "live-$model-b256" --mode live --model "$models/$model.pt" --block 256 --set p1=0.7 --set wet_gain=0.8 --set dry_gain=0.2
done

run_case "offline-gains-compensated" --model "$models/delays.pt" --block 512 --compensate \
  --set input_gain=-6 --set output_gain=3 --set wet_gain=0.5 --set dry_gain=0.5

# States: saved by one run (the model installed into the models folder, so the state names it),
# restored by the next, with and without its own values.
run_case "state-save" --model "$models/params_echo.pt" --install --block 512 --set p1=0.25 --set p3=0.9 --save-state "$work/saved.state"
echo "$(hash_state "$work/saved.state")  state-saved"
run_case "state-restore" --state "$work/saved.state" --block 512 --save-state "$work/resaved.state"
echo "$(hash_state "$work/resaved.state")  state-resaved"
run_case "state-restore-defaults" --state "$work/saved.state" --model params_echo.pt --defaults --block 256
run_case "state-restore-live" --state "$work/saved.state" --mode live --block 256

exit $status
