#!/usr/bin/env bash
# Captures three reference devices with the model kit's capture workflow and a knob capture of
# one of them; writes bench/results/capture.json and .md, and a picture per device to
# build/capture/. About a quarter of an hour of CPU: not part of the test run. Options go to
# bench/capture/bench_capture.py (--minutes, --only DEVICE, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
exec nice -n 10 /usr/bin/python3 bench/capture/bench_capture.py "$@"
