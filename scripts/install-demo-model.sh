#!/usr/bin/env bash
# Puts the trained demo model into the user's models folder, so that a new user hears it at
# once. A file the user already has under that name is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${AURIVOX_BUILD_DIR:-build}"
cmake --build "$build_dir" --target AurivoxFX_DemoModel > /dev/null

models="${XDG_CONFIG_HOME:-$HOME/.config}/Aurivox/AurivoxFX/models"
mkdir -p "$models"
if [ ! -e "$models/tube-drive.pt" ]; then
  cp "$build_dir/models/tube-drive.pt" "$models/tube-drive.pt"
  echo "installed the demo model: $models/tube-drive.pt"
fi
