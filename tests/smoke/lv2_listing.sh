#!/usr/bin/env bash
# The LV2 bundle must be found by lilv under its URI and describe its ports: stereo audio in
# and out and the eight parameters.
set -euo pipefail

bundle_dir="$1"
uri="https://aurivox.audio/plugins/aurivox-fx"
export LV2_PATH="$bundle_dir"
sandbox="$(mktemp -d)"; trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox" XDG_CONFIG_HOME="$sandbox/.config"

lv2ls | grep -qx "$uri" || { echo "lv2ls does not list $uri"; lv2ls; exit 1; }

info="$(lv2info "$uri")"
echo "$info" | grep -q "Name:.*Aurivox FX" || { echo "lv2info shows no name"; echo "$info"; exit 1; }

audio_inputs=$(echo "$info" | grep -A1 "Type:.*#AudioPort" | grep -c "#InputPort" || true)
audio_outputs=$(echo "$info" | grep -A1 "Type:.*#AudioPort" | grep -c "#OutputPort" || true)
[ "$audio_inputs" -eq 2 ] && [ "$audio_outputs" -eq 2 ] || { echo "expected 2 audio inputs and outputs, got $audio_inputs/$audio_outputs"; exit 1; }
echo "$info" | grep -q "reportsLatency" || { echo "no latency port"; exit 1; }

# JUCE publishes the parameters as patch parameters in the bundle's description.
for parameter in p1 p2 p3 p4 wet_gain dry_gain input_gain output_gain; do
  grep -q "rdfs:label \"$parameter\"" "$bundle_dir"/*.lv2/dsp.ttl || { echo "parameter $parameter missing"; exit 1; }
done
echo "lv2ls lists the bundle; lv2info shows stereo audio ports, the latency port and the eight parameters"
