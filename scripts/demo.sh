#!/usr/bin/env bash
# The main job, on a fresh headless machine: install what is missing, build everything, put
# the demo model in the models folder, then render a synthesised bass line through it with
# aurivox-render and draw the input next to the output. Prints where the files are.
# (bash scripts/standalone.sh starts the Standalone application instead; it needs a display.)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/install-demo-model.sh

build_dir="${AURIVOX_BUILD_DIR:-build}"
out="$build_dir/demo"
mkdir -p "$out"

# A plucked bass line; the input gain leaves the drive some room.
sox -n -r 48000 -c 2 -b 24 "$out/input.wav" \
    synth 1.2 pluck A2 synth 1.2 pluck E3 : synth 1.2 pluck C3 : synth 1.2 pluck G2 : synth 1.2 pluck A2

"$build_dir/tools/aurivox-render" --model tube-drive.pt --input "$out/input.wav" --output "$out/output.wav" \
    --set p1=0.6 --set p2=0.6 --set input_gain=-9 --set output_gain=-3 --compensate --json > "$out/summary.json"

tools/plot-comparison "$out/input.wav" "$out/output.wav" "$out/comparison.png" \
    --title "Aurivox FX: Tube Drive (drive 0.6, tone 0.6, input -9 dB)"

echo
echo "Rendered the demo through the Tube Drive model:"
echo "  input      $out/input.wav"
echo "  output     $out/output.wav"
echo "  picture    $out/comparison.png (waveforms and spectrograms)"
echo "  summary    $out/summary.json"
