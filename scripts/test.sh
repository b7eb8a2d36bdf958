#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ suite, the model kit's
# pytest suite, the page's unit and browser tests and the host smoke tests, all through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh

ctest --test-dir "${AURIVOX_BUILD_DIR:-build}" --output-on-failure --parallel 2 --timeout 900
