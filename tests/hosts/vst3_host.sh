#!/usr/bin/env bash
# The VST3 bundle in AurivoxVst3Host (JUCE's own VST3 hosting), with a throw-away HOME whose
# models folder holds the test model that the host chooses through the saved state.
#
# Usage: vst3_host.sh HOST BUNDLE TEST_MODELS_DIR
set -euo pipefail

host="$(realpath "$1")" bundle="$(realpath "$2")" test_models="$(realpath "$3")"
model="model_delay_64.pt" model_latency=64

source "$(dirname "$0")/host_env.sh"
host_setup vst3
cp "$test_models/$model" "$models_dir/"

"$host" --plugin "$bundle" --model "$model" --model-latency "$model_latency" 2>&1 | tee "$sandbox/host.log"
