#!/usr/bin/env bash
# Builds everything and starts the Standalone application (it needs a display).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/install-demo-model.sh

exec "${AURIVOX_BUILD_DIR:-build}/AurivoxFX_artefacts/${AURIVOX_BUILD_TYPE:-Release}/Standalone/Aurivox FX"
